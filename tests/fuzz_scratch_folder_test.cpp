// The fuzz targets' scratch folder, held in a static as the targets hold it, in real processes:
// gone after the process exits; left by a process that ends without exiting until the next folder
// of its kind is made.
#include "../fuzz/scratch_folder.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace wren {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKind = "wren-scratch-folder-test";

// The folder a child process made and wrote into before it ended through `end`.
fs::path folder_of_child(void (*end)()) {
  int report[2];
  if (::pipe(report) != 0) return {};
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    static const fuzz::ScratchFolder folder(kKind);
    fs::create_directories(folder.path() / "sys" / "class");
    const std::string path = folder.path().string();
    (void)!::write(report[1], path.data(), path.size());
    ::close(report[1]);
    end();
  }
  ::close(report[1]);
  std::string path;
  char block[256];
  for (ssize_t n = 0; (n = ::read(report[0], block, sizeof block)) > 0;) path.append(block, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return path;
}

TEST(FuzzScratchFolder, AnExitRemovesItAndAProcessEndedWithoutOneHasItsFolderRemovedByTheNext) {
  struct Case {
    const char* what;
    void (*end)();
    bool left;
  };
  const Case cases[] = {
      {"exit", [] { std::exit(0); }, false},
      {"_Exit, as libFuzzer ends a crash", [] { std::_Exit(1); }, true},
  };
  for (const auto& c : cases) {
    const fs::path folder = folder_of_child(c.end);
    ASSERT_FALSE(folder.empty()) << c.what;
    EXPECT_TRUE(folder.filename().string().starts_with(std::string(kKind) + "-")) << folder;
    EXPECT_EQ(fs::exists(folder), c.left) << c.what;
    if (c.left) fs::remove_all(folder);
  }

  const fs::path abandoned = folder_of_child([] { std::_Exit(1); });
  ASSERT_TRUE(fs::exists(abandoned));
  const fuzz::ScratchFolder running(kKind);
  EXPECT_FALSE(fs::exists(abandoned)) << "the folder of an ended process stays";
  const fuzz::ScratchFolder second(kKind);
  EXPECT_TRUE(fs::is_directory(running.path())) << "the folder of a running process was removed";
  EXPECT_NE(second.path(), running.path());
}

}  // namespace
}  // namespace wren
