// The opens beneath a trusted folder that the elevated tools use for every system file: no link at
// any component, no folder another user could change, no FIFO or device for a file.

#include "os/linux/posix_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace wren {
namespace {

namespace fs = std::filesystem;

struct BeneathCase {
  const char* name;
  std::function<void(const fs::path& root, const fs::path& outside)> arrange;
  int expected_errno;  // 0: the file opens and reads "inside"
  bool needs_root = false;
};

// root/a/b/file holds "inside"; outside/b/file holds "outside", the file a link would reach.
TEST(OpenFileBeneath, RefusesLinksUntrustedFoldersAndSpecialFiles) {
  const std::vector<BeneathCase> cases = {
      {"plain path", [](const fs::path&, const fs::path&) {}, 0},
      {"first folder a link", [](const fs::path& root, const fs::path& outside) {
         fs::remove_all(root / "a");
         fs::create_directory_symlink(outside, root / "a");
       }, ENOTDIR},
      {"inner folder a link", [](const fs::path& root, const fs::path& outside) {
         fs::remove_all(root / "a/b");
         fs::create_directory_symlink(outside / "b", root / "a/b");
       }, ENOTDIR},
      {"the file a link", [](const fs::path& root, const fs::path& outside) {
         fs::remove(root / "a/b/file");
         fs::create_symlink(outside / "b/file", root / "a/b/file");
       }, ELOOP},
      {"the file a FIFO", [](const fs::path& root, const fs::path&) {
         fs::remove(root / "a/b/file");
         ASSERT_EQ(::mkfifo((root / "a/b/file").c_str(), 0600), 0);
       }, EINVAL},
      {"a folder that others may write", [](const fs::path& root, const fs::path&) {
         fs::permissions(root / "a", fs::perms(0777));
       }, EPERM},
      {"a folder that its group may write", [](const fs::path& root, const fs::path&) {
         fs::permissions(root / "a/b", fs::perms(0770));
         ASSERT_EQ(::chown((root / "a/b").c_str(), 0, 65534), 0);
       }, EPERM, true},
      {"a folder that root's group may write", [](const fs::path& root, const fs::path&) {
         fs::permissions(root / "a/b", fs::perms(0770));
         ASSERT_EQ(::chown((root / "a/b").c_str(), 0, 0), 0);
       }, 0, true},
      {"a folder of another user", [](const fs::path& root, const fs::path&) {
         ASSERT_EQ(::chown((root / "a").c_str(), 65534, 65534), 0);
       }, EPERM, true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    testing::TempDir dir;
    const fs::path root = dir.path() / "root";
    const fs::path outside = dir.path() / "outside";
    for (const auto& [base, text] : {std::pair{root / "a", "inside"}, std::pair{outside, "outside"}}) {
      fs::create_directories(base / "b");
      fs::permissions(base, fs::perms(0755));
      fs::permissions(base / "b", fs::perms(0755));
      testing::write_file(base / "b/file", text);
    }
    fs::permissions(root, fs::perms(0755));
    c.arrange(root, outside);

    auto folder = os::open_trusted_folder(root.string());
    ASSERT_TRUE(folder) << c.name << ": " << folder.error().text;
    auto file = os::open_file_beneath(folder->get(), "a/b/file", O_RDONLY);
    if (c.expected_errno == 0) {
      ASSERT_TRUE(file) << c.name << ": " << file.error().text;
      EXPECT_EQ(os::read_rest(file->get(), 64), "inside") << c.name;
    } else {
      ASSERT_FALSE(file) << c.name;
      EXPECT_EQ(file.error().code, c.expected_errno) << c.name << ": " << file.error().text;
    }
  }
}

TEST(OpenFileBeneath, RefusesPathsThatLeaveTheFolder) {
  testing::TempDir dir;
  auto folder = os::open_trusted_folder(dir.path().string());
  ASSERT_TRUE(folder);
  for (const char* relative : {"../file", "a/../file", "./file", "a//file", "", "/etc/passwd"}) {
    auto file = os::open_file_beneath(folder->get(), relative, O_RDONLY);
    ASSERT_FALSE(file) << relative;
    EXPECT_EQ(file.error().code, EINVAL) << relative;
  }
}

TEST(OpenTrustedFolder, FollowsNoLinkOnTheWayAndTrustsOnlyAFolderNobodyElseChanges) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "real/root");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  auto through_link = os::open_trusted_folder((dir.path() / "link/root").string());
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().code, ENOTDIR);

  fs::permissions(dir.path() / "real/root", fs::perms(0777));
  auto open_to_all = os::open_trusted_folder((dir.path() / "real/root").string());
  ASSERT_FALSE(open_to_all);
  EXPECT_EQ(open_to_all.error().code, EPERM);

  EXPECT_FALSE(os::open_trusted_folder("relative/path"));
  EXPECT_TRUE(os::open_trusted_folder("/"));
}

TEST(OpenFolderBeneath, MakesMissingFoldersWithTheirModeWhateverTheUmask) {
  testing::TempDir dir;
  auto root = os::open_trusted_folder(dir.path().string());
  ASSERT_TRUE(root);
  const mode_t previous = ::umask(077);
  auto made = os::open_folder_beneath(root->get(), "var/lib/x", 0755);
  ::umask(previous);
  ASSERT_TRUE(made) << made.error().text;
  for (const char* folder : {"var", "var/lib", "var/lib/x"}) {
    EXPECT_EQ(fs::status(dir.path() / folder).permissions(), fs::perms(0755)) << folder;
  }
  // Without `create` a missing folder is an error, not made.
  auto missing = os::open_folder_beneath(root->get(), "var/other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(ReplaceFileIn, GivesTheNewFileItsModeAndOwnerEvenOverAStaleTemporary) {
  if (::geteuid() != 0) GTEST_SKIP() << "gives a file away";
  testing::TempDir dir;
  auto folder = os::open_trusted_folder(dir.path().string());
  ASSERT_TRUE(folder);
  // A temporary left behind by a run that died, owned by somebody else and open to all.
  testing::write_file(dir.path() / "value.new", "stale");
  ASSERT_EQ(::chown((dir.path() / "value.new").c_str(), 65533, 65533), 0);
  ASSERT_EQ(::chmod((dir.path() / "value.new").c_str(), 0666), 0);
  ASSERT_TRUE(os::replace_file_in(folder->get(), "value", "fresh", 0400, 65534));
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "value").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_mode & 07777, 0400u);
  EXPECT_EQ(testing::read_file(dir.path() / "value"), "fresh");
  EXPECT_FALSE(fs::exists(dir.path() / "value.new"));
}

TEST(RemoveTreeIn, RemovesLinksAndNeverWhatTheyPointAt) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "tree/inner");
  fs::create_directories(dir.path() / "kept");
  testing::write_file(dir.path() / "kept/file", "kept");
  testing::write_file(dir.path() / "tree/inner/file", "gone");
  fs::create_directory_symlink(dir.path() / "kept", dir.path() / "tree/inner/folder-link");
  fs::create_symlink(dir.path() / "kept/file", dir.path() / "tree/file-link");
  auto folder = os::open_trusted_folder(dir.path().string());
  ASSERT_TRUE(folder);
  ASSERT_TRUE(os::remove_tree_in(folder->get(), "tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "tree")));
  EXPECT_EQ(testing::read_file(dir.path() / "kept/file"), "kept");

  auto missing = os::remove_tree_in(folder->get(), "tree");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(ReadRest, StopsPastItsLimit) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "file", std::string(100, 'x'));
  os::Fd fd(::open((dir.path() / "file").c_str(), O_RDONLY | O_CLOEXEC));
  auto read = os::read_rest(fd.get(), 99);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, EFBIG);
}

// A child process that opens `path` and locks it with `lock` (flock's operation, or -1 for a POSIX
// write lock), then waits to be killed. Returns once it holds the lock, unless `wait` is false.
pid_t hold(const fs::path& path, int lock, bool wait = true) {
  int taken[2];
  if (::pipe(taken) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR);
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    const bool locked = lock < 0 ? ::fcntl(fd, F_SETLK, &range) == 0 : ::flock(fd, lock) == 0;
    if (!locked) ::_exit(1);
    (void)!::write(taken[1], "1", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(taken[1]);
  char byte = 0;
  if (wait && ::read(taken[0], &byte, 1) != 1) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(taken[0]);
    return -1;
  }
  ::close(taken[0]);
  return child;
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

struct FlockCase {
  const char* name;
  // Takes locks on `file` or `other`; the processes to end afterwards.
  std::function<std::vector<pid_t>(const fs::path& file, const fs::path& other)> arrange;
  bool held;
};

TEST(ExclusiveFlockHeld, SeesAnExclusiveFlockOnTheFileWhileAProcessHoldsIt) {
  const std::vector<FlockCase> cases = {
      {"nobody locks it", [](const fs::path&, const fs::path&) { return std::vector<pid_t>{}; }, false},
      {"a process holds it exclusively", [](const fs::path& file, const fs::path&) {
         return std::vector<pid_t>{hold(file, LOCK_EX)};
       }, true},
      {"a process holds it shared", [](const fs::path& file, const fs::path&) {
         return std::vector<pid_t>{hold(file, LOCK_SH)};
       }, false},
      {"the process that held it exclusively ended", [](const fs::path& file, const fs::path&) {
         end(hold(file, LOCK_EX));
         return std::vector<pid_t>{};
       }, false},
      {"another file is held exclusively", [](const fs::path&, const fs::path& other) {
         return std::vector<pid_t>{hold(other, LOCK_EX)};
       }, false},
      {"the name is a link to a file held exclusively", [](const fs::path& file, const fs::path& other) {
         fs::remove(file);
         fs::create_symlink(other, file);
         return std::vector<pid_t>{hold(other, LOCK_EX)};
       }, false},
      {"a POSIX write lock on it", [](const fs::path& file, const fs::path&) {
         return std::vector<pid_t>{hold(file, -1)};
       }, false},
      {"a process waits for it exclusively behind a shared holder", [](const fs::path& file, const fs::path&) {
         const pid_t holder = hold(file, LOCK_SH);
         const pid_t waiter = hold(file, LOCK_EX, false);
         // The waiter is listed beneath the holder once it sleeps on the lock.
         const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         while (testing::read_file("/proc/locks").find("-> FLOCK") == std::string::npos &&
                std::chrono::steady_clock::now() < deadline) {
           std::this_thread::sleep_for(std::chrono::milliseconds(5));
         }
         return std::vector<pid_t>{waiter, holder};
       }, false},
      {"the lock outlived the process that took it, in its child", [](const fs::path& file, const fs::path&) {
         // The table then names the one that took it, which is gone.
         int told[2];
         if (::pipe(told) != 0) return std::vector<pid_t>{};
         const pid_t taker = ::fork();
         if (taker == 0) {
           const int fd = ::open(file.c_str(), O_RDWR);
           if (::flock(fd, LOCK_EX) != 0) ::_exit(1);
           const pid_t heir = ::fork();
           if (heir == 0) {
             ::pause();
             ::_exit(0);
           }
           (void)!::write(told[1], &heir, sizeof heir);
           ::_exit(0);
         }
         ::close(told[1]);
         pid_t heir = -1;
         if (::read(told[0], &heir, sizeof heir) != sizeof heir) heir = -1;
         ::close(told[0]);
         ::waitpid(taker, nullptr, 0);
         return std::vector<pid_t>{heir};
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path file = dir.path() / "relay.lock";
    const fs::path other = dir.path() / "other.lock";
    testing::write_file(file, "");
    testing::write_file(other, "");
    const auto holders = c.arrange(file, other);
    for (const pid_t pid : holders) ASSERT_GT(pid, 0);
    const os::Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    const auto held = os::exclusive_flock_held(folder.get(), "relay.lock");
    for (const pid_t pid : holders) {
      ::kill(pid, SIGKILL);
      EXPECT_TRUE(testing::process_ends_within(pid, std::chrono::seconds(10)));
      ::waitpid(pid, nullptr, WNOHANG);
    }
    ASSERT_TRUE(held) << held.error().text;
    EXPECT_EQ(*held, c.held);
  }
}

}  // namespace
}  // namespace wren
