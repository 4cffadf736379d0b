// tapline's provisioning mode as the real process: its command lines and exit codes, and the
// machine-wide lock that serialises the runs.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/provisioning_lock.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace wren {
namespace {

const std::string token = "00112233445566778899aabbccddeeff";
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class TaplineProvisioning : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.path() / "sys/class/tty");
    // The test process and tapline must agree on where the lock lives.
    ::setenv("WRENPORT_SYSTEM_ROOT", root_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("WRENPORT_SYSTEM_ROOT"); }

  // Runs tapline with `args` in the temporary system root and answers its exit code.
  int run(const std::vector<std::string>& args) {
    std::vector<std::string> env_texts{"WRENPORT_SYSTEM_ROOT=" + root_.path().string(),
                                       "WRENPORT_SYSFS_ROOT=" + (root_.path() / "sys").string(),
                                       "WRENPORT_DEV_ROOT=" + (root_.path() / "dev").string(),
                                       "WRENPORT_COM_DB_DIR=" + (root_.path() / "db").string(), "PATH=/usr/bin:/bin"};
    const std::string program = std::string(WREN_BINARY_DIR) + "/companion/tapline";
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    return WEXITSTATUS(status);
  }

  testing::TempDir root_;
};

struct Case {
  std::vector<std::string> args;
  int free_exit;  // with nobody holding the lock
  int held_exit;  // while another run holds it
};

TEST_F(TaplineProvisioning, CommandLinesAndExitCodes) {
  const std::vector<Case> cases = {
      // Not provisioning: capture mode's argument check refuses them.
      {{}, 1, 1},
      {{"--capture"}, 1, 1},
      {{"--Virtual-Create", "3"}, 1, 1},
      // A bad or missing N is refused before the lock is touched.
      {{"--virtual-create"}, 7, 7},
      {{"--virtual-create", "256"}, 7, 7},
      {{"--virtual-create", "-1"}, 7, 7},
      {{"--virtual-create", "1x"}, 7, 7},
      {{"--virtual-create", "+"}, 7, 7},
      {{"--virtual-create", ""}, 7, 7},
      {{"--virtual-create", "65543"}, 7, 7},  // 7 after a 16-bit overflow
      {{"--virtual-remove", "300", token}, 7, 7},
      // The rest of the line is checked with the lock held.
      {{"--virtual-create", "3", "extra"}, 7, 2},
      {{"--virtual-remove", "3"}, 7, 2},
      {{"--virtual-remove", "3", token.substr(0, 31)}, 7, 2},
      {{"--virtual-remove", "3", token + "0"}, 7, 2},
      {{"--virtual-remove", "3", "g" + token.substr(1)}, 7, 2},
      {{"--virtual-remove", "3", token, "extra"}, 7, 2},
      // Well-formed: pair 3 does not exist (4); no setup tool is installed (3).
      {{"--virtual-remove", "3", token}, 4, 2},
      {{"--virtual-remove", "3", upper(token)}, 4, 2},
      {{"--virtual-create", "+7"}, 3, 2},
      {{"--virtual-create", "007"}, 3, 2},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& arg : c.args) line += " [" + arg + "]";
    EXPECT_EQ(run(c.args), c.free_exit) << line;
  }

  auto locks = os::make_system_provisioning_locks();
  auto lock = locks->open("Local\\Wrenport-VirtualPortProvision");
  ASSERT_TRUE(lock.has_value());
  ASSERT_EQ((*lock)->try_take(), os::TryTake::taken);
  for (const auto& c : cases) {
    std::string line;
    for (const auto& arg : c.args) line += " [" + arg + "]";
    EXPECT_EQ(run(c.args), c.held_exit) << "held:" << line;
  }
}

// A setup tool planted where someone other than root could have put it is never run: creation is
// refused as with no tool at all. The same tool where only root could put it runs.
TEST_F(TaplineProvisioning, ASetupToolSomeoneElseCouldChangeIsNotRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to a group of users";
  constexpr gid_t staff = 50;
  const std::filesystem::path ran = root_.path() / "ran";
  struct Case {
    const char* name;
    const char* programs_root;
    std::optional<std::pair<const char*, mode_t>> opened;  // made writable by the staff group
    bool runs;
  };
  const Case cases[] = {
      {"in root's folders", "opt", std::nullopt, true},
      {"in root's second folder", "usr/local/lib", std::nullopt, true},
      {"in program files a group of users may write", "usr/local/lib", std::pair{"usr/local/lib", 02775}, false},
      {"in program files everyone may write", "opt", std::pair{"opt", 0777}, false},
      {"a tool a group of users may write", "opt", std::pair{"opt/com0com/setupc", 0775}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* top : {"opt", "usr"}) std::filesystem::remove_all(root_.path() / top);
    std::filesystem::remove(ran);
    const std::filesystem::path folder = root_.path() / c.programs_root / "com0com";
    std::filesystem::create_directories(folder);
    // The tool exits with 9, so the run ends at once with "refused" either way; only the file
    // tells whether it ran.
    testing::write_file(folder / "setupc", "#!/bin/sh\n: > " + ran.string() + "\nexit 9\n");
    ASSERT_EQ(::chmod((folder / "setupc").c_str(), 0755), 0);
    testing::write_file(folder / "setup.dll", "marker");
    if (c.opened) {
      const std::filesystem::path opened = root_.path() / c.opened->first;
      ASSERT_EQ(::chown(opened.c_str(), 0, staff), 0);
      ASSERT_EQ(::chmod(opened.c_str(), c.opened->second), 0);
    }
    EXPECT_EQ(run({"--virtual-create", "0"}), 3);
    EXPECT_EQ(std::filesystem::exists(ran), c.runs);
  }
}

TEST_F(TaplineProvisioning, HolderKilledWithSigkillLeavesTheLockToTheNextRun) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto lock = os::make_system_provisioning_locks()->open("Local\\Wrenport-VirtualPortProvision");
    const bool taken = lock && (*lock)->try_take() == os::TryTake::taken;
    (void)!::write(ready[1], taken ? "1" : "0", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(byte, '1');

  EXPECT_EQ(run({"--virtual-create", "3", "extra"}), 2);
  ::kill(holder, SIGKILL);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  EXPECT_EQ(run({"--virtual-create", "3", "extra"}), 7);
}

// flock works on any descriptor, so a user who could open the lock file could hold it and stop
// every provisioning run: only root may open it.
TEST_F(TaplineProvisioning, OnlyRootOpensTheLockFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  EXPECT_EQ(run({"--virtual-create", "3", "extra"}), 7);
  const auto path = root_.path() / "run/wrenport/Wrenport-VirtualPortProvision.lock";
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, 0u);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ::_exit(fd < 0 && errno == EACCES ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an ordinary user opened the lock file";
}

}  // namespace
}  // namespace wren
