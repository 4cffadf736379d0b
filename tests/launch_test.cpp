// Finding the companion program in temporary package folders, and starting a program elevated:
// directly as root, through the elevation program on PATH otherwise (here the test fixture that
// stands in for pkexec).

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lib/launch.hpp"
#include "fakes/scripted_programs.hpp"
#include "support/test_support.hpp"

namespace wren {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;
using ExecutableAt = testing::ScriptedPrograms;

enum class Entry { none, file, folder };

struct PackageCase {
  const char* name;
  const char* executable;  // the running program's file name
  Entry marker;            // Wrenport/portable
  Entry packaged;          // Wrenport/tapline
  Entry beside;            // tapline beside the executable
  const char* expected;    // the path found, relative to the folder, or nullptr for the missing text
};

void make(const fs::path& path, Entry entry) {
  if (entry == Entry::file) write_file(path, "x");
  if (entry == Entry::folder) fs::create_directories(path);
}

TEST(HelperExecutablePath, OnlyThePortableMarkerChoosesTheFolder) {
  const PackageCase cases[] = {
      {"portable package", "wren_port", Entry::file, Entry::file, Entry::file, "Wrenport/tapline"},
      {"marker without the packaged helper", "wren_port", Entry::file, Entry::none, Entry::file, nullptr},
      {"packaged helper is a folder", "wren_port", Entry::file, Entry::folder, Entry::file, nullptr},
      {"installed, any program name", "wrenport", Entry::none, Entry::file, Entry::file, "tapline"},
      {"marker is a folder", "wren_port", Entry::folder, Entry::file, Entry::file, "tapline"},
      {"helper beside is a folder", "wren_port", Entry::none, Entry::none, Entry::folder, nullptr},
      {"nothing", "wren_port", Entry::none, Entry::none, Entry::none, nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directories(dir.path() / "Wrenport");
    make(dir.path() / "Wrenport/portable", c.marker);
    make(dir.path() / "Wrenport/tapline", c.packaged);
    make(dir.path() / "tapline", c.beside);
    ExecutableAt programs((dir.path() / c.executable).string());
    const auto found = helper_executable_path(programs);
    if (c.expected == nullptr) {
      EXPECT_EQ(found, std::unexpected(std::string(helper_missing_text))) << c.name;
    } else {
      EXPECT_EQ(found, (dir.path() / c.expected).string()) << c.name;
    }
  }
}

class LaunchElevated : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0777);  // the launch as an ordinary user writes here too
    program_ = (dir_.path() / "probe").string();
    write_file(program_, "#!/bin/sh\nenv > \"$1/env.txt\"\npwd > \"$1/cwd.txt\"\nexit 5\n");
    ::chmod(program_.c_str(), 0755);
  }

  // What `launch_elevated` answers for `program`, and the exit code of what it started (or -1).
  static std::pair<os::Result<void>, int> launch(const std::string& program, const std::string& parameters) {
    ExecutableAt programs(program);
    auto process = launch_elevated(programs, program, parameters);
    if (!process) return {std::unexpected(process.error()), -1};
    auto ended = (*process)->wait_for(std::chrono::milliseconds(10000));
    return {{}, ended && *ended ? static_cast<int>(**ended) : -1};
  }

  // The same as an ordinary user (nobody) with `path` as PATH and `answer` for the fixture's prompt,
  // in a child process; its findings come back as "code kind exit text" (text empty on success).
  std::string launch_as_user(const std::string& path, const char* answer) {
    int report[2];
    EXPECT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(report[0]);
      ::setenv("PATH", path.c_str(), 1);
      ::setenv("FAKE_PKEXEC_ANSWER", answer, 1);
      ::setenv("FAKE_PKEXEC_ARGV", (dir_.path() / "argv.txt").c_str(), 1);
      ::setenv("WRENPORT_SYSTEM_ROOT", "/srv/a root", 1);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
      const auto [result, exit_code] = launch(program_, "\"" + dir_.path().string() + "\"");
      const std::string line = result ? "0 ok " + std::to_string(exit_code) + " "
                                      : std::to_string(result.error().code) + " " +
                                            (result.error().kind == os::ErrorKind::cancelled ? "cancelled" : "other") +
                                            " -1 " + result.error().text;
      (void)!::write(report[1], line.data(), line.size());
      ::_exit(0);
    }
    ::close(report[1]);
    std::string line;
    char buffer[256];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return line;
  }

  [[nodiscard]] static std::string fixture_folder() { return std::string(WREN_BINARY_DIR) + "/tests/elevation"; }
  [[nodiscard]] static std::string fixture_path() { return fixture_folder() + ":/usr/bin:/bin"; }

  TempDir dir_;
  std::string program_;
};

TEST_F(LaunchElevated, AFolderOrAMissingFileFailsAtTheOpenAndStartsNothing) {
  fs::create_directories(dir_.path() / "folder");
  const auto [folder, folder_exit] = launch((dir_.path() / "folder").string(), "\"" + dir_.path().string() + "\"");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, EISDIR);
  const auto [missing, missing_exit] = launch((dir_.path() / "absent").string(), "\"" + dir_.path().string() + "\"");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_FALSE(fs::exists(dir_.path() / "env.txt"));
}

TEST_F(LaunchElevated, AsRootTheProgramRunsDirectlyInItsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const auto [result, exit_code] = launch(program_, "\"" + dir_.path().string() + "\"");
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(exit_code, 5);
  EXPECT_EQ(read_file(dir_.path() / "cwd.txt"), dir_.path().string() + "\n");
}

TEST_F(LaunchElevated, AnOrdinaryUserGoesThroughTheElevationProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
  EXPECT_EQ(launch_as_user(fixture_path(), "allow"), "0 ok 5 ");
  // The elevation program runs the program itself, and nothing of the caller's settings is on its
  // command line: the prompt names the program, and the program's locations are the system's.
  EXPECT_EQ(read_file(dir_.path() / "argv.txt"),
            fixture_folder() + "/pkexec\n--keep-cwd\n" + program_ + "\n" + dir_.path().string() + "\n");
  const std::string env = read_file(dir_.path() / "env.txt");
  // The tests' elevation program kept the fixture root that pkexec would drop, and no more.
  EXPECT_NE(env.find("WRENPORT_SYSTEM_ROOT=/srv/a root\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PKEXEC_UID=65534\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("FAKE_PKEXEC_ANSWER"), std::string::npos) << env;
  EXPECT_EQ(read_file(dir_.path() / "cwd.txt"), dir_.path().string() + "\n");
}

TEST_F(LaunchElevated, OnlyADismissedOrDeniedPromptIsARefusalAndEveryFailureRunsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
  const struct {
    const char* answer;
    const char* expected;
  } cases[] = {
      {"dismiss", "1223 cancelled -1 The elevation was refused."},
      {"deny", "1223 cancelled -1 The elevation was refused."},
      {"no-agent", "0 other -1 Error executing command as another user: No authentication agent found."},
      {"no-authority",
       "0 other -1 Error getting authority: Error initializing authority: Could not connect: No such file or directory"},
      {"trap", "0 other -1 pkexec ended with exit code 133."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launch_as_user(fixture_path(), c.answer), c.expected) << c.answer;
    EXPECT_FALSE(fs::exists(dir_.path() / "env.txt")) << c.answer;
  }
}

TEST_F(LaunchElevated, WithoutAnElevationProgramTheLaunchFailsWithItsOwnText) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
  const std::string line = launch_as_user(dir_.path().string(), "allow");
  EXPECT_TRUE(line.starts_with("0 other")) << line;
  EXPECT_FALSE(fs::exists(dir_.path() / "env.txt"));
}

}  // namespace
}  // namespace wren
