// The system's registry of virtual pairs through the configuration manager, with a pair installed
// by the real stand-in setup tool in a temporary system root: what each user may read of it.

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/config_manager.hpp"
#include "support/test_support.hpp"

namespace wren {
namespace {

namespace fs = std::filesystem;

constexpr uid_t owner = 64101;  // no passwd entry: nothing but the test names a home for it
constexpr uid_t stranger = 64102;
constexpr os::DevPropKey mark{{0x5a, 0x11, 0x7e, 0x42, 0x90, 0x01, 0x4c, 0x3b, 0x8d, 0x2e, 0x61, 0x0f, 0x77, 0xc4, 0x19, 0xa8}, 2};
constexpr std::uint32_t binary_type = 0x1003;

// A pair installed for `owner` as pkexec would run the setup tool for that user.
class RegisteredPairAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installs a pair and becomes other users";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    fs::create_directories(dir_.path() / "sys/class/tty");
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(dir_.path() / "system");
    ::setenv("WRENPORT_SYSTEM_ROOT", (dir_.path() / "system").c_str(), 1);
    std::vector<std::string> env{"WRENPORT_SYSTEM_ROOT=" + (dir_.path() / "system").string(),
                                 "WRENPORT_SYSFS_ROOT=" + (dir_.path() / "sys").string(),
                                 "WRENPORT_DEV_ROOT=" + (dir_.path() / "dev").string(),
                                 "HOME=" + (dir_.path() / "home").string(), "PKEXEC_UID=" + std::to_string(owner)};
    const std::string program = std::string(WREN_BINARY_DIR) + "/tools/setupc";
    std::vector<std::string> args{program, "--silent", "--wait", "10", "install", "0", "PortName=COM#", "PortName=COM#"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& text : env) envp.push_back(text.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    installed_ = true;
  }

  void TearDown() override {
    if (installed_) {
      auto config = os::make_system_config_manager();
      const auto bus = bus_node(*config);
      ASSERT_TRUE(bus);
      EXPECT_EQ(config->query_and_remove_subtree(*bus), os::cm_success);
      auto set = config->create_device_info_list();
      ASSERT_TRUE(set);
      EXPECT_TRUE((*set)->open_device_info(bus->key));
      EXPECT_TRUE((*set)->uninstall_device(*bus));
    }
    ::unsetenv("WRENPORT_SYSTEM_ROOT");
  }

  static std::optional<os::DevNode> bus_node(os::ConfigManager& config) {
    const auto endpoint = config.locate_devnode("COM0COM\\PORT\\CNCA0", os::LocateMode::present);
    if (!endpoint) return std::nullopt;
    const auto bus = config.parent(*endpoint);
    return bus ? std::optional<os::DevNode>(*bus) : std::nullopt;
  }

  // What a process of `uid` reads of the mark: 0 for the value written, 1 for any other answer.
  static int read_mark_as(uid_t uid, const std::vector<std::uint8_t>& written) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(90);
      auto config = os::make_system_config_manager();
      const auto bus = bus_node(*config);
      std::vector<std::uint8_t> buffer(16);
      os::PropertyRead read;
      const bool same = bus && config->get_property(*bus, mark, buffer, read) == os::cm_success &&
                        read.type == binary_type && read.size == 16 && buffer == written;
      ::_exit(same ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  testing::TempDir dir_;
  bool installed_ = false;
};

TEST_F(RegisteredPairAccess, TheOwnershipValueIsReadByRootAndThePairsOwnerAlone) {
  auto config = os::make_system_config_manager();
  const auto bus = bus_node(*config);
  ASSERT_TRUE(bus);
  const std::vector<std::uint8_t> token{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  ASSERT_EQ(config->set_property(*bus, mark, binary_type, token), os::cm_success);

  EXPECT_EQ(read_mark_as(0, token), 0) << "root";
  EXPECT_EQ(read_mark_as(owner, token), 0) << "the user who asked for the pair";
  EXPECT_EQ(read_mark_as(stranger, token), 1) << "another user";
  // Written again, as a creation that stamps a pair does, it stays closed to the others.
  ASSERT_EQ(config->set_property(*bus, mark, binary_type, token), os::cm_success);
  EXPECT_EQ(read_mark_as(stranger, token), 1) << "another user, after a rewrite";
  EXPECT_EQ(read_mark_as(owner, token), 0) << "the owner, after a rewrite";
}

// Whoever could open the pair's liveness FIFO for reading could make the pair look served when no
// relay serves it. No user may, and every user sees the pair served.
TEST_F(RegisteredPairAccess, NoUserCanFakeTheRelayAndEveryUserSeesThePair) {
  const fs::path alive = dir_.path() / "system/var/lib/wrenport/devices/ROOT#COM0COM#0000/relay.alive";
  ASSERT_TRUE(fs::is_fifo(alive));
  for (const uid_t uid : {owner, stranger}) {
    SCOPED_TRACE(uid == owner ? "the pair's owner" : "another user");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(90);
      const int fd = ::open(alive.c_str(), O_RDONLY | O_NONBLOCK);
      if (fd >= 0 || errno != EACCES) ::_exit(1);
      auto config = os::make_system_config_manager();
      ::_exit(bus_node(*config) ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the user opened the FIFO for reading; 2: the pair was not present for the user";
  }
}

}  // namespace
}  // namespace wren
