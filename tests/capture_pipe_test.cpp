// The Linux capture pipe against real Unix-domain sockets and real processes.
#include "os/capture_pipe.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include "support/private_temporary_folders.hpp"
#include "support/test_support.hpp"

namespace wren {
namespace {

namespace fs = std::filesystem;

// One byte for each character of text.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The file name of the socket of the pipe `name` (in lower case) served by the process `pid`.
std::string socket_of(pid_t pid, std::string_view name) { return std::to_string(pid) + "-" + std::string(name); }

// Points the pipes at a private temporary runtime folder for the test's duration.
class CapturePipeTest : public ::testing::Test {
 protected:
  // The variable points at the run folder inside the scratch folder, which is not created here, so
  // servers in the tests make it; the destructor unsets it for later tests.
  CapturePipeTest() : folder_(scratch_.path() / "run") { ::setenv("WRENPORT_RUNTIME_DIR", folder_.c_str(), 1); }
  ~CapturePipeTest() override { ::unsetenv("WRENPORT_RUNTIME_DIR"); }

  // On failure this records a non-fatal failure and answers null, so callers assert on the
  // pointer.
  std::unique_ptr<os::CapturePipeServer> server(std::string_view name) {
    auto made = pipes_->create_server(name);
    EXPECT_TRUE(made) << made.error().text;
    return made ? std::move(*made) : nullptr;
  }

  // accept_client answers an error, no client waiting, or one connection; the first two both count
  // as failures here and give null.
  std::unique_ptr<os::CapturePipeConnection> accept_one(os::CapturePipeServer& server) {
    auto accepted = server.accept_client();
    EXPECT_TRUE(accepted && *accepted) << (accepted ? "no client waiting" : accepted.error().text);
    return accepted && *accepted ? std::move(**accepted) : nullptr;
  }

  // Declared before folder_, which is built from its path; members are initialised in declaration
  // order.
  testing::TempDir scratch_;
  fs::path folder_;
  // Made before the constructor body sets the variable, and tests that switch the variable later
  // keep using it, so the runtime folder is looked up at each call.
  std::unique_ptr<os::CapturePipes> pipes_ = os::make_system_capture_pipes();
};

// The socket is named pid-name with the name lower-cased, in a folder of mode 0700, and has mode
// 0600 itself.
TEST_F(CapturePipeTest, TheServerMakesAPrivateFolderAndANameOnlyItsUserCanReach) {
  auto listening = server("Wrenport-USBPcap-0123");
  ASSERT_TRUE(listening);
  struct stat folder {};
  ASSERT_EQ(::stat(folder_.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  struct stat socket {};
  const fs::path path = folder_ / socket_of(::getpid(), "wrenport-usbpcap-0123");
  ASSERT_EQ(::stat(path.c_str(), &socket), 0);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_EQ(socket.st_mode & 0777, 0600u);
  // Destroying the server removes its socket file.
  listening.reset();
  EXPECT_FALSE(fs::exists(path)) << "a dropped server removes its name";
}

TEST_F(CapturePipeTest, AnExistingNameRefusesASecondServerEvenWhenStale) {
  auto first = server("taken");
  ASSERT_TRUE(first);
  auto second = pipes_->create_server("taken");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, os::ErrorKind::already_exists);
  // The text is the system's message for the error followed by its number.
  EXPECT_EQ(second.error().text, "Address already in use (os error 98)");

  // A plain empty file at the socket's path also refuses the name; nothing already at the current
  // process's path is removed.
  testing::write_file(folder_ / socket_of(::getpid(), "stale"), "");
  auto over_a_file = pipes_->create_server("stale");
  ASSERT_FALSE(over_a_file);
  EXPECT_EQ(over_a_file.error().kind, os::ErrorKind::already_exists);
}

TEST_F(CapturePipeTest, AFolderOthersMayEnterIsRefused) {
  // The folder already exists with mode 0755, so creation is refused with access_denied and makes
  // nothing inside it.
  ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0);
  auto refused = pipes_->create_server("open-folder");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, os::ErrorKind::access_denied);
  EXPECT_FALSE(fs::exists(folder_ / "open-folder"));
}

TEST_F(CapturePipeTest, AcceptingDoesNotWaitAndEachEndSeesTheOthersProcess) {
  auto listening = server("pids");
  ASSERT_TRUE(listening);
  // On an idle server accept_client answers at once with an empty optional instead of waiting.
  auto nobody = listening->accept_client();
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(*nobody);

  // A child process connects and reports the server's process id through its exit status.
  const pid_t parent = ::getpid();
  // The child reports only through its exit code, 10, 11 or 12 for a failed connect, wrong peer id
  // or failed write, since an assertion in the forked child would not reach the parent's result.
  const pid_t child = ::fork();
  if (child == 0) {
    auto client = os::make_system_capture_pipes()->connect("pids", static_cast<std::uint32_t>(parent));
    if (!client) ::_exit(10);
    auto server_pid = (*client)->peer_process_id();
    if (!server_pid || *server_pid != static_cast<std::uint32_t>(parent)) ::_exit(11);
    const auto hello = bytes_of("hello");
    if (!(*client)->write_all(hello)) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  // The child has exited before anything is accepted, so the pending connection and its five bytes
  // outlive the writer.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  auto connection = accept_one(*listening);
  ASSERT_TRUE(connection);
  auto client_pid = connection->peer_process_id();
  ASSERT_TRUE(client_pid);
  EXPECT_EQ(*client_pid, static_cast<std::uint32_t>(child));
  EXPECT_EQ(pipes_->current_process_id(), static_cast<std::uint32_t>(parent));

  // What the closed client wrote is still read, then the closed end shows.
  auto waiting = connection->bytes_waiting();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(*waiting, 5u);
  std::vector<std::uint8_t> buffer(16);
  auto read = connection->read(buffer);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read)), "hello");
  // With the data drained and the writer gone, bytes_waiting reports the closed end as an error,
  // while read answers zero bytes for it.
  auto after = connection->bytes_waiting();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text, "Broken pipe (os error 32)");
  auto end = connection->read(buffer);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST_F(CapturePipeTest, BytesWaitingCountsEverySendAndWritingToAClosedEndIsAnError) {
  auto listening = server("count");
  ASSERT_TRUE(listening);
  // Client and server are in one process: the connect names the test's own process id.
  auto client = pipes_->connect("count", pipes_->current_process_id());
  ASSERT_TRUE(client) << client.error().text;
  auto connection = accept_one(*listening);
  ASSERT_TRUE(connection);

  auto empty = connection->bytes_waiting();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
  // Sends of 11 and 5 bytes add up to 16 waiting, so bytes_waiting counts across sends rather than
  // per message.
  ASSERT_TRUE((*client)->write_all(bytes_of("eleven byte")));
  ASSERT_TRUE((*client)->write_all(bytes_of("five.")));
  auto waiting = connection->bytes_waiting();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(*waiting, 16u);

  // The test process would die of SIGPIPE if the write raised it.
  connection.reset();
  const auto stop = bytes_of("S");
  auto written = (*client)->write_all(stop);
  // The first write after the peer closes may still be taken, so up to four writes are tried
  // before a failure is required.
  for (int i = 0; i < 3 && written; ++i) written = (*client)->write_all(stop);
  ASSERT_FALSE(written);
  // Either EPIPE or ECONNRESET is accepted.
  EXPECT_TRUE(written.error().code == EPIPE || written.error().code == ECONNRESET) << written.error().text;
}

TEST_F(CapturePipeTest, APeerThatClosedWithBytesUnreadIsAClosedEndNotAnError) {
  auto listening = server("unread");
  ASSERT_TRUE(listening);
  auto client = pipes_->connect("unread", pipes_->current_process_id());
  ASSERT_TRUE(client) << client.error().text;
  auto connection = accept_one(*listening);
  ASSERT_TRUE(connection);
  ASSERT_TRUE((*client)->write_all(bytes_of("last")));
  // One byte the client never reads, so the client closes with data unread on its own side.
  ASSERT_TRUE(connection->write_all(bytes_of("S")));
  // client is the result object; reset destroys the connection it holds.
  client->reset();

  // What the peer wrote is still there; then its end shows closed, at every later peek too.
  std::vector<std::uint8_t> buffer(16);
  auto waiting = connection->bytes_waiting();
  ASSERT_TRUE(waiting) << waiting.error().text;
  EXPECT_EQ(*waiting, 4u);
  auto read = connection->read(buffer);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, 4u);
  // Two peeks in a row both report the closed end, so the state does not clear once reported.
  for (int peek = 0; peek < 2; ++peek) {
    auto after = connection->bytes_waiting();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text, "Broken pipe (os error 32)") << "peek " << peek;
  }
  auto end = connection->read(buffer);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

// A server in a child process that waits until the test lets it go, or is killed; with `user`, the
// child is that user (and group, with no other groups).
class ServerProcess {
 public:
  // Two pipes order parent and child: ready carries the child's 'y' or 'n' once create_server has
  // answered, and release holds the child until the parent closes it.
  explicit ServerProcess(std::string_view name, std::optional<uid_t> user = {}) {
    int ready[2];
    int release[2];
    // If a pipe cannot be made, the object stays with pid -1 and not serving.
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Groups go first, then the group id, then the user id, since a process that has dropped
      // root can no longer change its groups or group id; a failure ends the child with code 1.
      if (user && (::setgroups(0, nullptr) != 0 || ::setresgid(*user, *user, *user) != 0 ||
                   ::setresuid(*user, *user, *user) != 0)) {
        ::_exit(1);
      }
      auto made = os::make_system_capture_pipes()->create_server(name);
      const char status = made ? 'y' : 'n';
      (void)!::write(ready[1], &status, 1);
      char ignored = 0;
      (void)!::read(release[0], &ignored, 1);
      ::_exit(0);  // the server's destructor does not run either way
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char status = 0;
    // Anything but 'y', including end of file from a child that exited early, leaves serving
    // false.
    serving_ = ::read(ready[0], &status, 1) == 1 && status == 'y';
    ::close(ready[0]);
  }
  // Closing release lets a waiting child read end of file, but a child with a positive pid is
  // killed and reaped here anyway.
  ~ServerProcess() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) kill();
  }

  [[nodiscard]] bool serving() const { return serving_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Kills with SIGKILL and reaps the child so no zombie stays; pid -1 afterwards keeps the
  // destructor from killing again.
  void kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool serving_ = false;
};

TEST_F(CapturePipeTest, AServerOfAnotherRunningProcessHoldsItsNameAndOneKilledLeavesNothingBehind) {
  ServerProcess other("Wrenport-USBPcap-Shared");
  ASSERT_TRUE(other.serving());
  const pid_t other_pid = other.pid();
  // Another live process serves the same name in other letter case, so this creation is refused.
  auto same = pipes_->create_server("wrenport-usbpcap-shared");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().kind, os::ErrorKind::already_exists);
  EXPECT_EQ(same.error().text, "Address already in use (os error 98)");

  other.kill();
  const fs::path left = folder_ / socket_of(other_pid, "wrenport-usbpcap-shared");
  // SIGKILL runs no cleanup, so the killed process's socket file stays behind.
  ASSERT_TRUE(fs::exists(fs::symlink_status(left))) << "a killed process removes nothing itself";
  // A plain file with the dead process's prefix shows that cleanup removes only sockets.
  testing::write_file(folder_ / socket_of(other_pid, "not-a-socket"), "");
  auto next = server("next");
  ASSERT_TRUE(next);
  // Creating another server removes the socket the killed process left.
  EXPECT_FALSE(fs::exists(fs::symlink_status(left))) << "the next server removes what the killed one left";
  EXPECT_TRUE(fs::exists(folder_ / socket_of(other_pid, "not-a-socket"))) << "only sockets are removed";
  // With the stale socket gone, the original name can be served again.
  auto again = server("Wrenport-USBPcap-Shared");
  EXPECT_TRUE(again);
}

// The elevation's word for whom this run is, for one test.
class ElevatedFor {
 public:
  explicit ElevatedFor(std::optional<uid_t> user) {
    // PKEXEC_UID names the user the elevated run acts for; with no user it is left alone, and the
    // destructor unsets it either way.
    if (user) ::setenv("PKEXEC_UID", std::to_string(*user).c_str(), 1);
  }
  ~ElevatedFor() { ::unsetenv("PKEXEC_UID"); }
  ElevatedFor(const ElevatedFor&) = delete;
  ElevatedFor& operator=(const ElevatedFor&) = delete;
};

// The elevated companion connects for the user who asked for it, whose program serves the pipe: it
// gets as far as that user could, and no further, whatever the user placed in their own folder.
TEST_F(CapturePipeTest, AsRootTheUsersServerIsReachedButALinkInTheUsersFolderLeadsNowhereTheUserCannotGo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect for another user";
  // The uid serves only as an owner of folders and as the child's ids.
  constexpr uid_t user = 64103;
  const ElevatedFor elevation(user);
  // Others may read and enter the scratch folder, so the unprivileged child can reach the runtime
  // folder inside it.
  fs::permissions(scratch_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
  // The runtime folder belongs to the asking user, as that user's own would.
  ASSERT_EQ(::chown(folder_.c_str(), user, user), 0);

  // Root's listener, open to everyone itself, in a folder only root may enter.
  const fs::path secret = scratch_.path() / "secret";
  ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
  const fs::path listener_path = secret / "listener";
  // A listener in a folder only root may enter: a connection reaching it would mean the companion
  // passed where the user cannot.
  const int listener = testing::open_listener(listener_path);
  ASSERT_GE(listener, 0);

  ServerProcess users("Wrenport-USBPcap-Real", user);
  ASSERT_TRUE(users.serving());
  // Connecting names the user's server process, and the peer id matches it.
  auto reached = pipes_->connect("Wrenport-USBPcap-Real", static_cast<std::uint32_t>(users.pid()));
  ASSERT_TRUE(reached) << reached.error().text;
  EXPECT_EQ((*reached)->peer_process_id(), static_cast<std::uint32_t>(users.pid()));

  // The user's own folder gets a symbolic link, named as their process's socket, that points at
  // root's listener.
  fs::create_symlink(listener_path, folder_ / socket_of(users.pid(), "wrenport-usbpcap-linked"));
  auto linked = pipes_->connect("Wrenport-USBPcap-Linked", static_cast<std::uint32_t>(users.pid()));
  ASSERT_FALSE(linked);
  // The connect fails with EACCES, as it would for the user, who cannot enter the secret folder.
  EXPECT_EQ(linked.error().code, EACCES) << linked.error().text;
  // EAGAIN means nothing was waiting on root's listener.
  EXPECT_LT(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0) << "a connection reached root's listener";
  EXPECT_EQ(errno, EAGAIN);
  ::close(listener);
}

// Named a process of anyone but the user who asked for the elevation (root's included), the
// companion connects nowhere, though that process's user could reach the socket of that name.
TEST_F(CapturePipeTest, AsRootAProcessOfAnyoneButTheAskingUserReachesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect for another user";
  constexpr uid_t asking = 64103;
  constexpr uid_t other = 64104;
  struct Case {
    const char* name;
    std::optional<uid_t> elevated_for;  // nothing: root runs the companion itself
    std::optional<uid_t> server;        // the named process's user; nothing: root
  };
  // Elevated for one user with another user's process; elevated for a user with root's process;
  // and no asking user at all with a user's process.
  const Case cases[] = {
      {"another user's process", asking, other},
      {"root's process", asking, std::nullopt},
      {"a user's process, root asking", std::nullopt, other},
  };
  fs::permissions(scratch_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ElevatedFor elevation(c.elevated_for);
    // Uid 0 owns the folder and listener when the case's server is root's.
    const uid_t owner = c.server.value_or(0);
    // Each case gets its own runtime folder, run-0, run-1 and run-2, and the variable is switched
    // to it before the child starts.
    const fs::path folder = scratch_.path() / ("run-" + std::to_string(number++));
    ::setenv("WRENPORT_RUNTIME_DIR", folder.c_str(), 1);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
    // The child serves a different name, so only the listener below sits at the name being
    // connected to.
    ServerProcess process("Wrenport-USBPcap-Other", c.server);
    ASSERT_TRUE(process.serving());
    // A listener where the named process's pipe of that name would be, which its user may reach.
    const fs::path path = folder / socket_of(process.pid(), "wrenport-usbpcap-named");
    const int listener = testing::open_listener(path);
    ASSERT_GE(listener, 0);
    // Owned by the process's user, so that user could connect there; the companion still must not.
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);

    auto connected = pipes_->connect("Wrenport-USBPcap-Named", static_cast<std::uint32_t>(process.pid()));
    EXPECT_FALSE(connected);
    if (!connected) {
      // Read only when the connect failed, so a wrong success is reported once by the check above
      // instead of reading error() from a success.
      EXPECT_EQ(connected.error().text, "Permission denied (os error 13)");
    }
    // EAGAIN means nothing was waiting on the listener.
    EXPECT_LT(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0) << "a connection reached the listener";
    EXPECT_EQ(errno, EAGAIN);
    ::close(listener);
  }
}

TEST_F(CapturePipeTest, NamesMatchWithoutRegardToLetterCase) {
  auto listening = server("Wrenport-USBPcap-abcdef");
  ASSERT_TRUE(listening);
  // A name differing only in letter case reaches the same server, and creating it again collides.
  auto client = pipes_->connect("Wrenport-USBPcap-ABCDEF", pipes_->current_process_id());
  ASSERT_TRUE(client) << client.error().text;
  auto same = pipes_->create_server("WRENPORT-usbpcap-ABCdef");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().kind, os::ErrorKind::already_exists);
}

TEST_F(CapturePipeTest, ConnectingToAMissingNameOrAnUnknownProcessFails) {
  auto missing = pipes_->connect("nobody-listens", pipes_->current_process_id());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, os::ErrorKind::not_found);

  auto listening = server("someone");
  ASSERT_TRUE(listening);
  // 4294967295 is the largest 32-bit id, which no Linux process id reaches.
  auto no_process = pipes_->connect("someone", 4294967295u);
  ASSERT_FALSE(no_process);
  EXPECT_EQ(no_process.error().kind, os::ErrorKind::not_found);
}

// In private temporary folders, so that the folders the pipes make are gone with the test.
class CapturePipeFolder : public testing::PrivateTemporaryFolders, public ::testing::Test {
 protected:
  // With the variable gone, the pipes fall back to their default folders.
  CapturePipeFolder() { ::unsetenv("WRENPORT_RUNTIME_DIR"); }
};

TEST_F(CapturePipeFolder, WithoutTheVariableTheUsersRuntimeFolderHoldsThePipes) {
  // A non-empty unavailable_ holds why the private folders could not be had, and the test skips
  // with that text.
  if (!unavailable_.empty()) GTEST_SKIP() << unavailable_;
  const std::string uid = std::to_string(::geteuid());
  const fs::path runtime = "/run/user/" + uid;
  struct Case {
    const char* what;
    bool runtime_folder;
    fs::path expected;
  };
  // Without /run/user/<uid> the pipes use /tmp/wrenport-<uid>, otherwise its wrenport subfolder:
  // for uid 1000, /tmp/wrenport-1000 or /run/user/1000/wrenport.
  const Case cases[] = {{"no runtime folder", false, "/tmp/wrenport-" + uid},
                        {"a runtime folder", true, runtime / "wrenport"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // /run/user is an empty file system of the test's own only where the machine has the folder.
    if (c.runtime_folder && !fs::is_directory("/run/user")) continue;
    // The runtime folder is made here, empty, so the pipes create wrenport inside it.
    if (c.runtime_folder) {
      ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    }
    // The name is already lower case, so the socket file carries it unchanged; the process id
    // keeps names of parallel runs apart.
    const std::string name = "capture-pipe-test-" + std::to_string(::getpid());
    auto pipes = os::make_system_capture_pipes();
    auto listening = pipes->create_server(name);
    ASSERT_TRUE(listening) << listening.error().text;
    EXPECT_TRUE(fs::exists(c.expected / socket_of(::getpid(), name)))
        << "a name without upper-case letters is kept as it is";
    // Connecting by the same name to the test's own process reaches the server just made.
    auto client = pipes->connect(name, pipes->current_process_id());
    EXPECT_TRUE(client) << client.error().text;
  }
}

}  // namespace
}  // namespace wren
