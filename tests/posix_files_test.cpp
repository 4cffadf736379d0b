// The opens beneath a trusted folder that the elevated tools use for every system file: no link at
// any component, no folder another user could change, no FIFO or device for a file.

#include "os/linux/posix_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace wren {
namespace {

namespace fs = std::filesystem;

// One change to the layout and the errno that opening "a/b/file" must then fail with, or 0 for a
// successful read. Cases with needs_root call chown and are skipped for any other user.
struct BeneathCase {
  const char* name;
  std::function<void(const fs::path& root, const fs::path& outside)> arrange;
  int expected_errno;  // 0: the file opens and reads "inside"
  bool needs_root = false;
};

// root/a/b/file holds "inside"; outside/b/file holds "outside", the file a link would reach.
TEST(OpenFileBeneath, RefusesLinksUntrustedFoldersAndSpecialFiles) {
  // A link in place of a folder gives ENOTDIR and a link as the file gives ELOOP. A FIFO gives
  // EINVAL. A folder writable by others, by a group other than 0, or owned by another uid gives
  // EPERM. A group-writable folder whose group is 0 still opens.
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
         // ASSERT_EQ inside the lambda returns only from the lambda; the open below is still
         // attempted and checked.
         ASSERT_EQ(::mkfifo((root / "a/b/file").c_str(), 0600), 0);
       }, EINVAL},
      {"a folder that others may write", [](const fs::path& root, const fs::path&) {
         fs::permissions(root / "a", fs::perms(0777));
       }, EPERM},
      {"a folder that its group may write", [](const fs::path& root, const fs::path&) {
         fs::permissions(root / "a/b", fs::perms(0770));
         // Mode 0770 with group 65534 makes b writable by a group other than 0.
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
    // A separate temporary folder per case keeps one arrangement from carrying into the next.
    testing::TempDir dir;
    const fs::path root = dir.path() / "root";
    const fs::path outside = dir.path() / "outside";
    // Both trees share the same shape, so a followed link would read "outside" instead of
    // "inside".
    for (const auto& [base, text] : {std::pair{root / "a", "inside"}, std::pair{outside, "outside"}}) {
      fs::create_directories(base / "b");
      // Modes are set explicitly so the umask cannot leave a folder group- or world-writable,
      // which would make even the plain case fail with EPERM.
      fs::permissions(base, fs::perms(0755));
      fs::permissions(base / "b", fs::perms(0755));
      testing::write_file(base / "b/file", text);
    }
    // The root itself is fixed as well, since opening it must succeed in every case before the
    // file is tried.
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
  // None of these exist on disk, yet each fails with EINVAL rather than ENOENT. The path is
  // refused by its form: "..", ".", an empty component, an empty path or a leading slash.
  for (const char* relative : {"../file", "a/../file", "./file", "a//file", "", "/etc/passwd"}) {
    auto file = os::open_file_beneath(folder->get(), relative, O_RDONLY);
    ASSERT_FALSE(file) << relative;
    EXPECT_EQ(file.error().code, EINVAL) << relative;
  }
}

TEST(OpenTrustedFolder, FollowsNoLinkOnTheWayAndTrustsOnlyAFolderNobodyElseChanges) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "real/root");
  // The link sits in an ancestor of the opened path, and still gives ENOTDIR.
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  auto through_link = os::open_trusted_folder((dir.path() / "link/root").string());
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().code, ENOTDIR);

  // Mode 0777 on the final folder alone is enough for EPERM.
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
  // The umask 077 would strip group and other bits from a plain mkdir. It is restored before any
  // assertion, so a failure cannot leave it changed for later tests.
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

// A leftover value.new owned by uid 65533 with mode 0666 must not survive: value ends with exactly
// mode 0400, owner 65534 and the new text, and no temporary remains.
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
  // Both a folder link and a file link inside the tree point at kept. The tree goes, even as a
  // link (checked with symlink_status), while kept/file keeps its text. A second removal reports
  // ENOENT.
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

TEST(OpenOwnProcFile, ReadsTheProcessesOwnFilesAndFollowsNoLink) {
  auto status = os::open_own_proc_file("status", O_RDONLY);
  ASSERT_TRUE(status);
  auto text = os::read_rest(status->get(), 1 << 16);
  ASSERT_TRUE(text);
  // The Pid line must match getpid, showing the file opened is this process's own status.
  EXPECT_NE(text->find("\nPid:\t" + std::to_string(::getpid()) + "\n"), std::string::npos);
  // "root" and "exe" are links (to / and to the program); ".." would reach another process.
  const std::vector<std::pair<const char*, int>> refused{
      {"exe", ELOOP}, {"root/etc/passwd", ELOOP}, {"../1/status", EINVAL}, {"task//status", EINVAL}};
  for (const auto& [relative, expected] : refused) {
    auto file = os::open_own_proc_file(relative, O_RDONLY);
    ASSERT_FALSE(file) << relative;
    EXPECT_EQ(file.error().code, expected) << relative;
  }
}

TEST(ReadRest, StopsPastItsLimit) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "file", std::string(100, 'x'));
  os::Fd fd(::open((dir.path() / "file").c_str(), O_RDONLY | O_CLOEXEC));
  // A 100-byte file against a limit of 99 is an EFBIG error, not a shortened read.
  auto read = os::read_rest(fd.get(), 99);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, EFBIG);
}

}  // namespace
}  // namespace wren
