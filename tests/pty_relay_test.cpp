#include "com0com_standin/pty_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "os/linux/posix_files.hpp"
#include "support/test_support.hpp"

namespace wren {
namespace {

using namespace std::chrono_literals;

// How long a reader waits for the next bytes before it takes the transfer to have stalled.
constexpr int stall_ms = 10000;

// A relay of our own in a child process, as the stand-in setup tool starts it, serving two
// endpoints under a temporary folder for the user running the test. With `lock_mode`, it finds a
// lock file with that mode left by an earlier relay.
class Relay {
 public:
  explicit Relay(std::optional<mode_t> lock_mode = {}) {
    const std::string folder = dir_.path().string();
    setup_ = os::RelaySetup{folder + "/dev/ttyCNCA0", folder + "/dev/ttyCNCB0", folder + "/relay.lock",
                            folder + "/relay.pid",      folder + "/keeper.pid",   folder + "/device",
                            ::getuid(),                 ::getgid()};
    testing::write_file(setup_.entry_path, "pair=0\n");
    if (lock_mode) {
      testing::write_file(setup_.lock_path, "");
      ::chmod(setup_.lock_path.c_str(), *lock_mode);
    }
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::_exit(os::run_pty_relay(setup_, ready[1]) ? 0 : 1);
    }
    ::close(ready[1]);
    char byte = 0;
    ready_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  // Whatever the test did to it, every process of the relay ends.
  ~Relay() {
    if (pid_ <= 0) return;
    for (const int signal : {SIGTERM, SIGKILL}) {
      for (const auto& path : {setup_.pid_path, setup_.keeper_pid_path}) {
        if (const int pid = pid_in(path); pid > 0) ::kill(pid, signal);
      }
      if (lock_released_within(10s)) break;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] const std::string& a() const { return setup_.link_a; }
  [[nodiscard]] const std::string& b() const { return setup_.link_b; }
  [[nodiscard]] const os::RelaySetup& setup() const { return setup_; }
  // The process that started the relay, its first keeper.
  [[nodiscard]] pid_t first() const { return pid_; }

  // Sends the stop signal to the first keeper; the exit status once the relay has ended, -1 when
  // it had not ended after `limit` (it is killed then).
  [[nodiscard]] int stop(std::chrono::milliseconds limit = 10s) {
    ::kill(pid_, SIGTERM);
    const bool ended = testing::process_ends_within(pid_, limit);
    if (!ended) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The process id in a process id file of the relay, or -1.
  [[nodiscard]] static int pid_in(const std::string& path) {
    std::error_code missing;
    if (!std::filesystem::exists(path, missing)) return -1;
    return std::atoi(testing::read_file(path).c_str());
  }

  // Whether some process holds the relay lock: a shared lock cannot be had while it does.
  [[nodiscard]] bool lock_held() const {
    const int fd = ::open(setup_.lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
  }

  [[nodiscard]] bool lock_released_within(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (lock_held()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  testing::TempDir dir_;
  os::RelaySetup setup_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Closes a test's descriptor when it goes.
class Open {
 public:
  explicit Open(const std::string& path, int flags = 0) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | flags)) {}
  ~Open() { close(); }
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;
  [[nodiscard]] int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A relay with both endpoints open, where most tests start; A opened with `a_flags` besides.
struct ServedEnds {
  explicit ServedEnds(int a_flags = 0) : a(relay.a(), a_flags), b(relay.b()) {}
  [[nodiscard]] bool ready() const { return relay.ready() && a.fd() >= 0 && b.fd() >= 0; }

  Relay relay;
  Open a;
  Open b;
};

// Bytes of every value, the control characters a line discipline would act on included.
std::string pattern(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), 4096));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `size` bytes came or nothing more comes for a long while.
std::string read_bytes(int fd, std::size_t size) {
  std::string got;
  char buffer[65536];
  while (got.size() < size) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, stall_ms) != 1) break;
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, size - got.size()));
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Compares without printing megabytes on a failure.
void expect_same(const std::string& got, const std::string& sent, const char* what) {
  EXPECT_EQ(got.size(), sent.size()) << what;
  EXPECT_TRUE(got == sent) << what << ": the bytes arrived changed or out of order";
}

TEST(PtyRelay, BothDirectionsAtOnceArriveUnchangedAndInOrder) {
  ServedEnds ends;
  ASSERT_TRUE(ends.ready());
  auto& [relay, a, b] = ends;
  const std::string to_b = pattern(8 << 20, 1);
  const std::string to_a = pattern(8 << 20, 2);
  std::string at_a;
  std::string at_b;
  {
    std::jthread write_a([&] { write_all(a.fd(), to_b); });
    std::jthread write_b([&] { write_all(b.fd(), to_a); });
    std::jthread read_a([&] { at_a = read_bytes(a.fd(), to_a.size()); });
    at_b = read_bytes(b.fd(), to_b.size());
  }
  expect_same(at_b, to_b, "A to B");
  expect_same(at_a, to_a, "B to A");
}

TEST(PtyRelay, ASlowReaderHoldsTheWriterBackAndNothingIsLost) {
  ServedEnds ends(O_NONBLOCK);
  ASSERT_TRUE(ends.ready());
  auto& [relay, a, b] = ends;

  // Nobody reads B: the writer on A is soon refused and stays refused.
  constexpr std::size_t more_than_held = 16 << 20;
  const std::string bytes = pattern(more_than_held, 3);
  std::size_t accepted = 0;
  while (accepted < bytes.size()) {
    const ssize_t n = ::write(a.fd(), bytes.data() + accepted, std::min<std::size_t>(bytes.size() - accepted, 4096));
    if (n > 0) {
      accepted += static_cast<std::size_t>(n);
      continue;
    }
    ASSERT_EQ(errno, EAGAIN);
    pollfd entry{a.fd(), POLLOUT, 0};
    if (::poll(&entry, 1, 300) == 0) break;
  }
  ASSERT_LT(accepted, bytes.size()) << "the writer was never held back";

  // Read at last, B gets every byte A's writer was allowed to send, then the rest.
  std::string got;
  {
    std::jthread reader([&] { got = read_bytes(b.fd(), bytes.size()); });
    ::fcntl(a.fd(), F_SETFL, 0);
    EXPECT_TRUE(write_all(a.fd(), std::string_view(bytes).substr(accepted)));
  }
  expect_same(got, bytes, "A to B");
}

// Writes everything without blocking; false when the endpoint took nothing for `stall_ms`.
bool send_without_stalling(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), 4096));
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    pollfd entry{fd, POLLOUT, 0};
    if (n < 0 && errno != EAGAIN) return false;
    if (::poll(&entry, 1, stall_ms) != 1) return false;
  }
  return true;
}

// Whether bytes arrive at `fd` within `ms`.
bool more_arrives(int fd, int ms) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, ms) == 1;
}

// An endpoint closed and opened again: traffic goes on both ways, and what its last user wrote
// before closing still arrives.
TEST(PtyRelay, AnEndpointClosedAndOpenedAgainCarriesTrafficBothWays) {
  Relay relay;
  ASSERT_TRUE(relay.ready());
  Open a(relay.a());
  ASSERT_GE(a.fd(), 0);
  {
    Open b(relay.b());
    ASSERT_TRUE(write_all(b.fd(), "first user"));
    expect_same(read_bytes(a.fd(), 10), "first user", "before the close");
    ASSERT_TRUE(write_all(b.fd(), "written just before closing"));
  }
  expect_same(read_bytes(a.fd(), 27), "written just before closing", "written before the close");
  {
    Open b(relay.b());  // likely gone again before the relay saw it opened
    ASSERT_TRUE(write_all(b.fd(), "quick visit"));
  }
  expect_same(read_bytes(a.fd(), 11), "quick visit", "written during a quick visit");

  Open b(relay.b());
  ASSERT_GE(b.fd(), 0);
  ASSERT_TRUE(write_all(a.fd(), "to the next user"));
  expect_same(read_bytes(b.fd(), 16), "to the next user", "after the reopening");
  ASSERT_TRUE(write_all(b.fd(), "next user"));
  expect_same(read_bytes(a.fd(), 9), "next user", "from the next user");
}

struct VacantCase {
  const char* title;
  bool first_user;      // B is opened before the bytes come and closed without reading them
  std::size_t earlier;  // bytes written into A before B's next user opens it
};

class PtyRelayVacant : public ::testing::TestWithParam<VacantCase> {};

// A cable with nothing plugged in at one end: what is written into A while nobody has B open is
// taken at once and dropped, and so is what B's last user left unread; B's next user reads only
// what is written after it opened B.
TEST_P(PtyRelayVacant, BytesForAClosedEndpointAreDropped) {
  const auto& c = GetParam();
  Relay relay;
  ASSERT_TRUE(relay.ready());
  Open a(relay.a(), O_NONBLOCK);
  ASSERT_GE(a.fd(), 0);
  const std::string earlier = pattern(c.earlier, 6);
  if (c.first_user) {
    Open b(relay.b());
    ASSERT_GE(b.fd(), 0);
    // More than B holds leaves the writer waiting for room until B's user closes it.
    bool sent = false;
    std::jthread writer([&] { sent = send_without_stalling(a.fd(), earlier); });
    std::this_thread::sleep_for(300ms);
    b.close();
    writer.join();
    EXPECT_TRUE(sent) << "the writer stayed held back after B was closed";
  } else {
    EXPECT_TRUE(send_without_stalling(a.fd(), earlier)) << "the writer was held back while B was closed";
  }
  std::this_thread::sleep_for(100ms);  // lets the relay take what was sent

  Open b(relay.b());
  ASSERT_GE(b.fd(), 0);
  EXPECT_FALSE(more_arrives(b.fd(), 300)) << "B's next user got bytes written before it opened B";
  ASSERT_TRUE(send_without_stalling(a.fd(), "after the open"));
  expect_same(read_bytes(b.fd(), 14), "after the open", "written after B was opened");
  EXPECT_FALSE(more_arrives(b.fd(), 100));
}

INSTANTIATE_TEST_SUITE_P(Cases, PtyRelayVacant,
                         ::testing::Values(VacantCase{"never_opened", false, 1 << 20},
                                           VacantCase{"left_unread_by_its_last_user", true, 8000},
                                           VacantCase{"closed_while_the_writer_waits", true, 1 << 20}),
                         [](const auto& info) { return std::string(info.param.title); });

struct StopCase {
  const char* title;
  bool open_a;
  bool open_b;
  bool writer_on_a;  // A writes without end; B, when open, is not read
};

class PtyRelayStop : public ::testing::TestWithParam<StopCase> {};

// Wherever its copying goes on or waits, the relay ends on the stop signal, with success, and takes
// its device paths and process id file with it.
TEST_P(PtyRelayStop, EndsCleanlyOnTheStopSignal) {
  const auto& c = GetParam();
  Relay relay;
  ASSERT_TRUE(relay.ready());
  Open a(c.open_a ? relay.a() : "/nonexistent");
  Open b(c.open_b ? relay.b() : "/nonexistent");
  std::jthread writer;
  if (c.writer_on_a) {
    writer = std::jthread([fd = a.fd()] {
      const std::string bytes = pattern(1 << 16, 5);
      while (write_all(fd, bytes)) {
      }
    });
  }
  std::this_thread::sleep_for(100ms);  // lets the copying reach where it waits
  EXPECT_EQ(relay.stop(), 0);
  EXPECT_FALSE(std::filesystem::is_symlink(relay.a()));
  EXPECT_FALSE(std::filesystem::is_symlink(relay.b()));
  EXPECT_FALSE(std::filesystem::exists(relay.setup().pid_path));
}

INSTANTIATE_TEST_SUITE_P(Cases, PtyRelayStop,
                         ::testing::Values(StopCase{"nobody_on_either_end", false, false, false},
                                           StopCase{"both_open_and_quiet", true, true, false},
                                           StopCase{"writing_to_a_full_end", true, true, true},
                                           StopCase{"writing_towards_a_closed_end", true, false, true}),
                         [](const auto& info) { return std::string(info.param.title); });

struct KillCase {
  const char* title;
  std::vector<bool> kill_copier;  // in turn: the copier (true) or the keeper (false) is killed
};

class PtyRelayKill : public ::testing::TestWithParam<KillCase> {};

// A killed process of the relay is replaced at once, and the pair never goes away meanwhile: the
// device paths keep pointing at the same ptys, which the survivor holds, and programs that had the
// endpoints open go on using them. Asked to stop afterwards, the relay ends whole.
TEST_P(PtyRelayKill, AKilledProcessIsReplacedAndThePairStays) {
  ServedEnds ends;
  ASSERT_TRUE(ends.ready());
  auto& [relay, a, b] = ends;
  const auto pty_a = std::filesystem::read_symlink(relay.a());
  const auto pty_b = std::filesystem::read_symlink(relay.b());
  int round = 0;
  for (const bool copier : GetParam().kill_copier) {
    const std::string& file = copier ? relay.setup().pid_path : relay.setup().keeper_pid_path;
    const int killed = Relay::pid_in(file);
    ASSERT_GT(killed, 0);
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ASSERT_TRUE(testing::process_ends_within(killed, 10s));
    EXPECT_TRUE(relay.lock_held()) << "nobody held the pair after the kill";
    EXPECT_TRUE(std::filesystem::exists(pty_a));
    EXPECT_TRUE(std::filesystem::exists(pty_b));

    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!testing::process_is_alive(Relay::pid_in(file)) || Relay::pid_in(file) == killed) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the killed process was not replaced";
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(std::filesystem::read_symlink(relay.a()), pty_a);
    EXPECT_EQ(std::filesystem::read_symlink(relay.b()), pty_b);
    const std::string there = "there " + std::to_string(++round);
    const std::string back = "back " + std::to_string(round);
    ASSERT_TRUE(write_all(a.fd(), there));
    expect_same(read_bytes(b.fd(), there.size()), there, "A to B after the replacement");
    ASSERT_TRUE(write_all(b.fd(), back));
    expect_same(read_bytes(a.fd(), back.size()), back, "B to A after the replacement");
  }

  ASSERT_EQ(::kill(Relay::pid_in(relay.setup().pid_path), SIGTERM), 0);
  EXPECT_TRUE(relay.lock_released_within(10s));
  EXPECT_FALSE(std::filesystem::is_symlink(relay.a()));
  EXPECT_FALSE(std::filesystem::is_symlink(relay.b()));
  EXPECT_FALSE(std::filesystem::exists(relay.setup().pid_path));
  EXPECT_FALSE(std::filesystem::exists(relay.setup().keeper_pid_path));
}

INSTANTIATE_TEST_SUITE_P(Cases, PtyRelayKill,
                         ::testing::Values(KillCase{"copier", {true}}, KillCase{"keeper", {false}},
                                           KillCase{"copier_then_its_replacement", {true, true}},
                                           KillCase{"keeper_then_copier", {false, true}},
                                           KillCase{"copier_then_keeper", {true, false}}),
                         [](const auto& info) { return std::string(info.param.title); });

// A pair that was uninstalled (its registry entry gone) is not kept: its relay ends.
TEST(PtyRelay, EndsOnceItsRegistryEntryIsGone) {
  Relay relay;
  ASSERT_TRUE(relay.ready());
  std::filesystem::remove(relay.setup().entry_path);
  EXPECT_TRUE(relay.lock_released_within(10s));
  EXPECT_FALSE(std::filesystem::is_symlink(relay.a()));
  EXPECT_FALSE(std::filesystem::is_symlink(relay.b()));
}

// flock works on any descriptor, so whoever could open the relay's lock could hold it shared: the
// relay would look gone to everyone and could not be started again. Only root opens it, a lock
// file left wider by an earlier relay included, and an ordinary user still sees it held.
TEST(PtyRelay, OnlyRootOpensItsLockAndEveryoneSeesItHeld) {
  if (::geteuid() != 0) GTEST_SKIP() << "becomes an ordinary user";
  for (const std::optional<mode_t> existing : {std::optional<mode_t>(), std::optional<mode_t>(0644)}) {
    SCOPED_TRACE(existing ? "a lock file of mode 0644 was there" : "no lock file was there");
    Relay relay(existing);
    ASSERT_TRUE(relay.ready());
    const std::string& lock = relay.setup().lock_path;
    ASSERT_EQ(::chmod(os::parent_folder(lock).c_str(), 0755), 0);
    struct stat info {};
    ASSERT_EQ(::stat(lock.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);

    constexpr int refused_and_seen_held = 0;
    const pid_t user = ::fork();
    ASSERT_GE(user, 0);
    if (user == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
      const int fd = ::open(lock.c_str(), O_RDONLY);
      if (fd >= 0) ::_exit(::flock(fd, LOCK_SH | LOCK_NB) == 0 ? 2 : 1);  // it could hold the lock
      if (errno != EACCES) ::_exit(3);
      const int folder = ::open(os::parent_folder(lock).c_str(), O_RDONLY | O_DIRECTORY);
      const auto held = os::exclusive_flock_held(folder, "relay.lock");
      ::_exit(held && *held ? refused_and_seen_held : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(user, &status, 0), user);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), refused_and_seen_held)
        << "2: an ordinary user held the lock; 1: opened it; 4: did not see it held";
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_FALSE(relay.lock_held());
  }
}

// A second relay for a pair that is served is refused and leaves the first one's device paths be.
TEST(PtyRelay, ASecondRelayForAServedPairIsRefused) {
  Relay relay;
  ASSERT_TRUE(relay.ready());
  const auto pty_a = std::filesystem::read_symlink(relay.a());
  constexpr int refused_as_busy = 3;
  const pid_t second = ::fork();
  if (second == 0) {
    const auto result = os::run_pty_relay(relay.setup(), -1);
    ::_exit(!result && result.error().kind == os::ErrorKind::busy ? refused_as_busy : 1);
  }
  ASSERT_GT(second, 0);
  const bool ended = testing::process_ends_within(second, 10s);
  if (!ended) ::kill(second, SIGKILL);
  int status = 0;
  ::waitpid(second, &status, 0);
  ASSERT_TRUE(ended) << "the second relay ran";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == refused_as_busy);
  EXPECT_EQ(std::filesystem::read_symlink(relay.a()), pty_a);
}

}  // namespace
}  // namespace wren
