// The relay service as real processes: one service for every pair, its copying, its answers, and
// its two processes standing in for each other.

#include "com0com_standin/pty_relay.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/linux/posix_files.hpp"
#include "support/relay_service_fixture.hpp"
#include "support/test_support.hpp"

namespace wren {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How long a reader waits for the next bytes before it takes the transfer to have stalled.
constexpr int stall_ms = 10000;
// Another user, who owns the pairs of some tests.
constexpr uid_t other_user = 65534;

// The service has to run as root: it takes root's requests only.
#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "the relay service runs as root"

// A service serving pair 0 for the user running the test.
struct Served {
  Served() {
    pair = service.add_pair(0);
    ready = pair && service.start();
  }
  [[nodiscard]] const std::string& a() const { return pair->link_a; }
  [[nodiscard]] const std::string& b() const { return pair->link_b; }

  testing::RelayServiceFixture service;
  std::optional<os::RegisteredPair> pair;
  bool ready = false;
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

// A service with both endpoints of pair 0 open, where most tests start; A opened with `a_flags`.
struct ServedEnds {
  explicit ServedEnds(int a_flags = 0) : a(served.a(), a_flags), b(served.b()) {}
  [[nodiscard]] bool ready() const { return served.ready && a.fd() >= 0 && b.fd() >= 0; }

  Served served;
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
// Writes `bytes` into the non-blocking `fd` until it takes nothing for 300 ms; how many it took.
std::size_t write_until_held_back(int fd, std::string_view bytes) {
  std::size_t accepted = 0;
  while (accepted < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + accepted, std::min<std::size_t>(bytes.size() - accepted, 4096));
    if (n > 0) {
      accepted += static_cast<std::size_t>(n);
      continue;
    }
    if (errno != EAGAIN) {
      ADD_FAILURE() << "write: " << std::strerror(errno);
      break;
    }
    pollfd entry{fd, POLLOUT, 0};
    if (::poll(&entry, 1, 300) == 0) break;
  }
  return accepted;
}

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

// The pty paths ("/dev/pts/N") whose masters process `pid` holds.
std::set<std::string> ptys_held(int pid) {
  std::set<std::string> held;
  std::error_code gone;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", gone)) {
    std::ifstream info(entry.path());
    std::string line;
    while (std::getline(info, line)) {
      if (line.starts_with("tty-index:")) held.insert("/dev/pts/" + line.substr(line.find_last_of(" \t") + 1));
    }
  }
  return held;
}

// Both processes of the service hold both ptys of the pair, and its device paths point at them.
void expect_held_by_both(const testing::RelayServiceFixture& service, const os::RegisteredPair& pair) {
  for (const int pid : {service.copier(), service.keeper()}) {
    const auto held = ptys_held(pid);
    for (const auto& link : {pair.link_a, pair.link_b}) {
      std::error_code missing;
      EXPECT_TRUE(held.contains(fs::read_symlink(link, missing).string())) << link << " in " << pid;
    }
  }
}

TEST(PtyRelay, BothDirectionsAtOnceArriveUnchangedAndInOrder) {
  REQUIRE_ROOT();
  ServedEnds ends;
  ASSERT_TRUE(ends.ready());
  auto& [served, a, b] = ends;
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
  REQUIRE_ROOT();
  ServedEnds ends(O_NONBLOCK);
  ASSERT_TRUE(ends.ready());
  auto& [served, a, b] = ends;

  // Nobody reads B: the writer on A is soon refused and stays refused.
  constexpr std::size_t more_than_held = 16 << 20;
  const std::string bytes = pattern(more_than_held, 3);
  const std::size_t accepted = write_until_held_back(a.fd(), bytes);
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

// An endpoint closed and opened again: traffic goes on both ways, and what its last user wrote
// before closing still arrives.
TEST(PtyRelay, AnEndpointClosedAndOpenedAgainCarriesTrafficBothWays) {
  REQUIRE_ROOT();
  Served served;
  ASSERT_TRUE(served.ready);
  Open a(served.a());
  ASSERT_GE(a.fd(), 0);
  {
    Open b(served.b());
    ASSERT_TRUE(write_all(b.fd(), "first user"));
    expect_same(read_bytes(a.fd(), 10), "first user", "before the close");
    ASSERT_TRUE(write_all(b.fd(), "written just before closing"));
  }
  expect_same(read_bytes(a.fd(), 27), "written just before closing", "written before the close");
  {
    Open b(served.b());  // likely gone again before the service saw it opened
    ASSERT_TRUE(write_all(b.fd(), "quick visit"));
  }
  expect_same(read_bytes(a.fd(), 11), "quick visit", "written during a quick visit");

  Open b(served.b());
  ASSERT_GE(b.fd(), 0);
  ASSERT_TRUE(write_all(a.fd(), "to the next user"));
  expect_same(read_bytes(b.fd(), 16), "to the next user", "after the reopening");
  ASSERT_TRUE(write_all(b.fd(), "next user"));
  expect_same(read_bytes(a.fd(), 9), "next user", "from the next user");
}

// A user who writes until the pair holds no more (both ptys and the pipe between them full) and
// closes: the other end's reader, late, still gets every byte that user's writes were allowed to send.
TEST(PtyRelay, WhatALastUserLeftBeyondWhatThePairHoldsArrives) {
  REQUIRE_ROOT();
  Served served;
  ASSERT_TRUE(served.ready);
  Open a(served.a());
  ASSERT_GE(a.fd(), 0);
  const std::string bytes = pattern(4 << 20, 5);
  std::size_t accepted = 0;
  {
    Open b(served.b(), O_NONBLOCK);
    ASSERT_GE(b.fd(), 0);
    accepted = write_until_held_back(b.fd(), bytes);
  }
  ASSERT_LT(accepted, bytes.size()) << "the writer was never held back";
  expect_same(read_bytes(a.fd(), accepted), bytes.substr(0, accepted), "what B's last user wrote");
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
  REQUIRE_ROOT();
  const auto& c = GetParam();
  Served served;
  ASSERT_TRUE(served.ready);
  Open a(served.a(), O_NONBLOCK);
  ASSERT_GE(a.fd(), 0);
  const std::string earlier = pattern(c.earlier, 6);
  if (c.first_user) {
    Open b(served.b());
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
  std::this_thread::sleep_for(100ms);  // lets the service take what was sent

  Open b(served.b());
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

// A program that takes an endpoint exclusively and closes it leaves it openable for the pair's
// owner: the service clears the flag that the pty would otherwise keep.
TEST(PtyRelay, AnExclusiveUseEndsWithItsLastUser) {
  REQUIRE_ROOT();
  testing::RelayServiceFixture service;
  const auto pair = service.add_pair(0, other_user, other_user);
  ASSERT_TRUE(pair && service.start());
  ASSERT_EQ(::chmod(fs::path(service.dev()).parent_path().c_str(), 0755), 0);
  for (const bool quick : {false, true}) {
    SCOPED_TRACE(quick ? "opened and closed at once" : "closed after a while");
    {
      Open b(pair->link_b);
      ASSERT_GE(b.fd(), 0);
      ASSERT_EQ(::ioctl(b.fd(), TIOCEXCL), 0);
      if (!quick) std::this_thread::sleep_for(100ms);
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int status = -1;
    while (status != 0 && std::chrono::steady_clock::now() < deadline) {
      const pid_t child = ::fork();
      if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(other_user) != 0 || ::setuid(other_user) != 0) ::_exit(90);
        const int fd = ::open(pair->link_b.c_str(), O_RDWR | O_NOCTTY);
        ::_exit(fd >= 0 ? 0 : 1);
      }
      ::waitpid(child, &status, 0);
      if (status != 0) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status, 0) << "the endpoint stayed closed to its owner";
  }
}

// A program that takes its endpoint exclusively, closes it and opens it again at once finds it
// open to it again, as a real port forgets exclusive mode at its last close: every round within a
// second, and most within 5 ms even on a machine as loaded as the suite's, where the scheduler
// delays some. A flag that outlives its user fails the first; a relay that takes a user's close for
// its own fails the second.
TEST(PtyRelay, AnExclusiveEndpointOpensAgainWithinMillisecondsOfItsClose) {
  REQUIRE_ROOT();
  testing::RelayServiceFixture service;
  const auto pair = service.add_pair(0, other_user, other_user);
  ASSERT_TRUE(pair && service.start());
  ASSERT_EQ(::chmod(fs::path(service.dev()).parent_path().c_str(), 0755), 0);
  constexpr int rounds = 100;
  constexpr int least_prompt = 50;
  const char* const path = pair->link_b.c_str();
  // Milliseconds until the endpoint opened again, retried at once while it is busy; -1 after `limit`.
  const auto reopen = [path](std::chrono::milliseconds limit) {
    const auto closed = std::chrono::steady_clock::now();
    for (;;) {
      const int fd = ::open(path, O_RDWR | O_NOCTTY);
      const auto waited = std::chrono::steady_clock::now() - closed;
      if (fd >= 0) {
        ::close(fd);
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(waited).count());
      }
      if (waited > limit) return -1;
    }
  };
  const pid_t user = ::fork();
  ASSERT_GE(user, 0);
  if (user == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(other_user) != 0 || ::setuid(other_user) != 0) ::_exit(255);
    int late = 0;
    for (int round = 0; round < rounds; ++round) {
      const int fd = ::open(path, O_RDWR | O_NOCTTY);
      if (fd < 0 || ::ioctl(fd, TIOCEXCL) != 0) ::_exit(254);
      ::close(fd);
      const int waited = reopen(1s);
      if (waited < 0) ::_exit(253);
      if (waited > 5) ++late;
    }
    ::_exit(late);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(user, &status, 0), user);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_LE(WEXITSTATUS(status), rounds - least_prompt)
      << "rounds of " << rounds << " whose reopening took over 5 ms (253: over a second, 254: the first open "
      << "failed, 255: no such user)";
}

// Pairs served side by side each carry their own bytes, at the same time.
TEST(PtyRelay, SeveralPairsCarryTheirOwnTrafficAtOnce) {
  REQUIRE_ROOT();
  testing::RelayServiceFixture service;
  std::vector<os::RegisteredPair> pairs;
  for (std::uint32_t number : {0U, 7U, 9U, 255U}) pairs.push_back(service.add_pair(number).value_or(os::RegisteredPair{}));
  ASSERT_TRUE(service.start());
  std::vector<std::unique_ptr<Open>> ends;
  for (const auto& pair : pairs) {
    ends.push_back(std::make_unique<Open>(pair.link_a));
    ends.push_back(std::make_unique<Open>(pair.link_b));
    ASSERT_GE(ends.back()->fd(), 0);
  }
  std::vector<std::string> got(ends.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      threads.emplace_back([&, i] { write_all(ends[i]->fd(), pattern(1 << 20, static_cast<unsigned>(i))); });
      threads.emplace_back([&, i] { got[i] = read_bytes(ends[i]->fd(), 1 << 20); });
    }
  }
  for (std::size_t i = 0; i < ends.size(); ++i) {
    SCOPED_TRACE(i);
    expect_same(got[i], pattern(1 << 20, static_cast<unsigned>(i ^ 1)), "from its partner endpoint");
  }
}

struct StopCase {
  const char* title;
  bool open_a;
  bool open_b;
  bool writer_on_a;  // A writes without end; B, when open, is not read
  bool to_copier;    // the signal goes to the copier, else to the keeper
};

class PtyRelayStop : public ::testing::TestWithParam<StopCase> {};

// Wherever its copying goes on or waits, the service ends on the stop signal to either process,
// with success, and takes its device paths, socket and process id files with it; its pairs stay
// installed, phantom.
TEST_P(PtyRelayStop, EndsCleanlyOnTheStopSignal) {
  REQUIRE_ROOT();
  const auto& c = GetParam();
  Served served;
  ASSERT_TRUE(served.ready);
  Open a(c.open_a ? served.a() : "/nonexistent");
  Open b(c.open_b ? served.b() : "/nonexistent");
  std::jthread writer;
  if (c.writer_on_a) {
    writer = std::jthread([fd = a.fd()] {
      const std::string bytes = pattern(1 << 16, 5);
      while (write_all(fd, bytes)) {
      }
    });
  }
  std::this_thread::sleep_for(100ms);  // lets the copying reach where it waits
  const int copier = served.service.copier();
  const int keeper = served.service.keeper();
  ASSERT_GT(copier, 1);
  ASSERT_GT(keeper, 1);
  if (c.to_copier) {
    ASSERT_EQ(::kill(copier, SIGTERM), 0);
  }
  EXPECT_EQ(served.service.stop(c.to_copier ? SIGCONT : SIGTERM), 0);
  EXPECT_TRUE(testing::process_ends_within(copier, 10s));
  EXPECT_TRUE(testing::process_ends_within(keeper, 10s));
  EXPECT_FALSE(fs::is_symlink(served.a()));
  EXPECT_FALSE(fs::is_symlink(served.b()));
  for (const auto name : {os::relay_socket_name, os::relay_pid_name, os::keeper_pid_name}) {
    EXPECT_FALSE(fs::exists(served.service.service_file(name))) << name;
  }
  EXPECT_FALSE(served.service.registry().relay_running(*served.pair));
  EXPECT_EQ(served.service.registry().pairs().value_or(std::vector<os::RegisteredPair>{}).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PtyRelayStop,
                         ::testing::Values(StopCase{"nobody_on_either_end", false, false, false, false},
                                           StopCase{"both_open_and_quiet", true, true, false, true},
                                           StopCase{"writing_to_a_full_end", true, true, true, false},
                                           StopCase{"writing_towards_a_closed_end", true, false, true, true}),
                         [](const auto& info) { return std::string(info.param.title); });

struct KillCase {
  const char* title;
  std::vector<bool> kill_copier;  // in turn: the copier (true) or the keeper (false) is killed
};

class PtyRelayKill : public ::testing::TestWithParam<KillCase> {};

// A killed process of the service is replaced at once, and the pair never goes away meanwhile: the
// device paths keep pointing at the same ptys, which the survivor holds, and programs that had the
// endpoints open go on using them. Asked to stop afterwards, the service ends whole.
TEST_P(PtyRelayKill, AKilledProcessIsReplacedAndThePairStays) {
  REQUIRE_ROOT();
  ServedEnds ends;
  ASSERT_TRUE(ends.ready());
  auto& [served, a, b] = ends;
  const auto pty_a = fs::read_symlink(served.a());
  const auto pty_b = fs::read_symlink(served.b());
  int round = 0;
  for (const bool copier : GetParam().kill_copier) {
    const auto name = copier ? os::relay_pid_name : os::keeper_pid_name;
    const int killed = served.service.pid_of(name);
    ASSERT_GT(killed, 1);
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ASSERT_TRUE(testing::process_ends_within(killed, 10s));
    EXPECT_TRUE(served.service.registry().relay_running(*served.pair)) << "nobody held the pair after the kill";
    EXPECT_TRUE(fs::exists(pty_a));
    EXPECT_TRUE(fs::exists(pty_b));

    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!testing::process_is_alive(served.service.pid_of(name)) || served.service.pid_of(name) == killed) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the killed process was not replaced";
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(fs::read_symlink(served.a()), pty_a);
    EXPECT_EQ(fs::read_symlink(served.b()), pty_b);
    expect_held_by_both(served.service, *served.pair);
    const std::string there = "there " + std::to_string(++round);
    const std::string back = "back " + std::to_string(round);
    ASSERT_TRUE(write_all(a.fd(), there));
    expect_same(read_bytes(b.fd(), there.size()), there, "A to B after the replacement");
    ASSERT_TRUE(write_all(b.fd(), back));
    expect_same(read_bytes(a.fd(), back.size()), back, "B to A after the replacement");
  }
  // The service still takes requests, and ends whole once its last pair is let go.
  std::vector<os::Fd> processes;
  EXPECT_EQ(served.service.ask("release " + served.pair->bus_id, &processes), os::ended_answer);
  EXPECT_EQ(processes.size(), 2u);
  EXPECT_TRUE(os::wait_processes_ended(processes, os::RelayClock::now() + 10s));
  EXPECT_FALSE(fs::is_symlink(served.a()));
  EXPECT_FALSE(fs::is_symlink(served.b()));
}

INSTANTIATE_TEST_SUITE_P(Cases, PtyRelayKill,
                         ::testing::Values(KillCase{"copier", {true}}, KillCase{"keeper", {false}},
                                           KillCase{"copier_then_its_replacement", {true, true}},
                                           KillCase{"keeper_then_copier", {false, true}},
                                           KillCase{"copier_then_keeper", {true, false}}),
                         [](const auto& info) { return std::string(info.param.title); });

// A copier killed at any instant loses nothing it had taken: killed ten times during a stream whose
// reader is slower than its writer, every byte arrives, in order.
TEST(PtyRelay, ACopierKilledDuringAStreamLosesNoByte) {
  REQUIRE_ROOT();
  ServedEnds ends(O_NONBLOCK);
  ASSERT_TRUE(ends.ready());
  auto& [served, a, b] = ends;
  const std::string bytes = pattern(8 << 20, 9);
  constexpr int kills = 10;
  std::string got;
  std::atomic<std::size_t> received = 0;
  {
    std::jthread writer([&] { (void)send_without_stalling(a.fd(), bytes); });
    std::jthread reader([&] {
      char buffer[4096];
      while (got.size() < bytes.size()) {
        pollfd entry{b.fd(), POLLIN, 0};
        if (::poll(&entry, 1, stall_ms) != 1) break;
        const ssize_t n = ::read(b.fd(), buffer, std::min(sizeof buffer, bytes.size() - got.size()));
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
        received = got.size();
        std::this_thread::sleep_for(1ms);  // slower than the writer: the relay holds bytes back
      }
    });
    for (int kill = 1; kill <= kills; ++kill) {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (received < kill * bytes.size() / (kills + 2) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      const int copier = served.service.copier();
      ASSERT_GT(copier, 1);
      ASSERT_EQ(::kill(copier, SIGKILL), 0);
      ASSERT_TRUE(testing::process_ends_within(copier, 10s));
      while (served.service.copier() == copier || !testing::process_is_alive(served.service.copier())) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the killed copier was not replaced";
        std::this_thread::sleep_for(1ms);
      }
    }
  }
  expect_same(got, bytes, "A to B through ten killed copiers");
}

// "serve" answers once both processes hold the pair, "release" once neither holds anything of it
// and its device paths are gone; the last release ends the service, and its answer carries both
// processes, which then end.
TEST(PtyRelay, ServeAndReleaseAnswerOnceBothProcessesAreDone) {
  REQUIRE_ROOT();
  testing::RelayServiceFixture service;
  const auto first = service.add_pair(0);
  ASSERT_TRUE(first && service.start());
  const auto second = service.add_pair(1);
  ASSERT_TRUE(second);
  EXPECT_FALSE(service.registry().relay_running(*second));
  EXPECT_EQ(service.ask("serve " + second->bus_id), os::served_answer);
  EXPECT_TRUE(service.registry().relay_running(*second));
  expect_held_by_both(service, *second);
  EXPECT_EQ(service.ask("serve " + second->bus_id), os::served_answer) << "asked again";
  EXPECT_TRUE(service.ask("serve ROOT\\COM0COM\\0009").starts_with(os::failed_answer));
  EXPECT_TRUE(service.ask("unknown").starts_with(os::failed_answer));

  const auto ptys = ptys_held(service.copier());
  const std::string second_a = fs::read_symlink(second->link_a).string();
  EXPECT_EQ(service.ask("release " + second->bus_id), os::released_answer);
  EXPECT_FALSE(service.registry().relay_running(*second));
  EXPECT_FALSE(fs::is_symlink(second->link_a));
  EXPECT_FALSE(fs::is_symlink(second->link_b));
  for (const int pid : {service.copier(), service.keeper()}) {
    EXPECT_FALSE(ptys_held(pid).contains(second_a)) << pid;
  }
  EXPECT_TRUE(ptys_held(service.copier()).size() == ptys.size() - 2);
  EXPECT_EQ(service.ask("release " + second->bus_id), os::released_answer) << "asked again";

  const int copier = service.copier();
  const int keeper = service.keeper();
  std::vector<os::Fd> processes;
  EXPECT_EQ(service.ask("release " + first->bus_id, &processes), os::ended_answer);
  ASSERT_EQ(processes.size(), 2u);
  EXPECT_TRUE(os::wait_processes_ended(processes, os::RelayClock::now() + 10s));
  EXPECT_FALSE(testing::process_is_alive(copier));
  EXPECT_FALSE(testing::process_is_alive(keeper));
  EXPECT_FALSE(fs::exists(service.service_file(os::relay_socket_name)));
  const auto none = os::ask_relay_service(service.root(), "release " + first->bus_id, os::RelayClock::now() + 1s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, ENOENT);
}

// A keeper that takes no change of the table (stopped) is replaced by one that holds the new pair.
TEST(PtyRelay, AKeeperThatDoesNotAnswerIsReplaced) {
  REQUIRE_ROOT();
  testing::RelayServiceFixture service;
  ASSERT_TRUE(service.add_pair(0) && service.start());
  const int stopped = service.keeper();
  ASSERT_GT(stopped, 1);
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
  const auto second = service.add_pair(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(service.ask("serve " + second->bus_id), os::served_answer);
  EXPECT_TRUE(testing::process_ends_within(stopped, 5s));
  EXPECT_NE(service.keeper(), stopped);
  expect_held_by_both(service, *second);
}

// A served pair whose copier no longer answers (stopped).
class PtyRelayStoppedCopier : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();
    ends_.emplace();
    ASSERT_TRUE(ends_->ready());
    stopped_ = ends_->served.service.copier();
    ASSERT_GT(stopped_, 1);
    ASSERT_EQ(::kill(stopped_, SIGSTOP), 0);
  }

  std::optional<ServedEnds> ends_;
  int stopped_ = 0;
};

// The keeper, which holds every pair, replaces the copier: the pair carries traffic again and a
// request asked meanwhile is answered by the replacement.
TEST_F(PtyRelayStoppedCopier, IsReplaced) {
  auto& [served, a, b] = *ends_;
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(served.service.ask("serve " + served.pair->bus_id), os::served_answer);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s) << "answered only after the request's own deadline came near";
  EXPECT_TRUE(testing::process_ends_within(stopped_, 5s));
  EXPECT_NE(served.service.copier(), stopped_);
  expect_held_by_both(served.service, *served.pair);
  ASSERT_TRUE(write_all(a.fd(), "after the replacement"));
  expect_same(read_bytes(b.fd(), 21), "after the replacement", "A to B after the replacement");
}

// A request whose asker gave up meanwhile is not carried out by the copier that takes it up later:
// the delete that asked has failed, and its pair stays served.
TEST_F(PtyRelayStoppedCopier, ARequestWhoseAskerGaveUpIsNotCarriedOut) {
  auto& [served, a, b] = *ends_;
  const auto answer = os::ask_relay_service(served.service.root(), "release " + served.pair->bus_id,
                                            os::RelayClock::now() + 200ms);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, ETIMEDOUT);
  EXPECT_TRUE(testing::process_ends_within(stopped_, 5s));
  // Answered after the abandoned request, which the new copier took up first.
  EXPECT_EQ(served.service.ask("status"), std::string(os::failed_answer) + "unknown request");
  EXPECT_TRUE(served.service.registry().relay_running(*served.pair));
  expect_held_by_both(served.service, *served.pair);
  ASSERT_TRUE(write_all(a.fd(), "still served"));
  expect_same(read_bytes(b.fd(), 12), "still served", "A to B after the abandoned release");
}

// A pair whose registry folder goes is let go; with it the last, the service ends.
TEST(PtyRelay, LetsGoOfAPairWhoseRegistryFolderIsGone) {
  REQUIRE_ROOT();
  testing::RelayServiceFixture service;
  const auto first = service.add_pair(0);
  const auto second = service.add_pair(1);
  ASSERT_TRUE(first && second && service.start());
  ASSERT_TRUE(service.registry().remove_pair(*first));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (fs::is_symlink(first->link_a) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(fs::is_symlink(first->link_a));
  EXPECT_TRUE(service.registry().relay_running(*second));
  const int copier = service.copier();
  ASSERT_TRUE(service.registry().remove_pair(*second));
  EXPECT_TRUE(testing::process_ends_within(copier, 5s));
  EXPECT_EQ(service.stop(), 0);
  EXPECT_FALSE(fs::is_symlink(second->link_a));
}

// With nothing installed there is nothing to serve: the service ends at once, leaving nothing.
TEST(PtyRelay, WithNoPairInstalledTheServiceEndsAtOnce) {
  REQUIRE_ROOT();
  testing::RelayServiceFixture service;
  EXPECT_TRUE(service.start());
  EXPECT_EQ(service.stop(SIGCONT), 0);
  EXPECT_FALSE(fs::exists(service.service_file(os::relay_socket_name)));
}

// One service runs: a second one is refused and leaves the first one's pairs be.
TEST(PtyRelay, ASecondServiceIsRefused) {
  REQUIRE_ROOT();
  Served served;
  ASSERT_TRUE(served.ready);
  const auto pty_a = fs::read_symlink(served.a());
  constexpr int refused_as_busy = 3;
  const pid_t second = ::fork();
  if (second == 0) {
    const auto result = os::run_relay_service(served.service.root());
    ::_exit(!result && result.error().kind == os::ErrorKind::busy ? refused_as_busy : 1);
  }
  ASSERT_GT(second, 0);
  const bool ended = testing::process_ends_within(second, 10s);
  if (!ended) ::kill(second, SIGKILL);
  int status = 0;
  ::waitpid(second, &status, 0);
  ASSERT_TRUE(ended) << "the second service ran";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == refused_as_busy);
  EXPECT_EQ(fs::read_symlink(served.a()), pty_a);
  EXPECT_EQ(served.service.ask("serve " + served.pair->bus_id), os::served_answer);
}

// Only root reaches the service and its lock; an ordinary user sees a served pair served (the
// liveness FIFO opens for writing) but cannot make one look served (it does not open for reading).
TEST(PtyRelay, OnlyRootReachesTheServiceAndEveryoneSeesItsPairs) {
  REQUIRE_ROOT();
  Served served;
  ASSERT_TRUE(served.ready);
  ASSERT_EQ(::chmod(fs::path(served.service.root()).parent_path().c_str(), 0755), 0);
  for (const auto name : {os::relay_socket_name, os::relay_service_lock_name}) {
    struct stat info {};
    ASSERT_EQ(::stat(served.service.service_file(name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    EXPECT_EQ(info.st_uid, 0u) << name;
  }
  const std::string alive = served.pair->folder + "/" + std::string(os::relay_alive_name);
  constexpr int as_expected = 0;
  const pid_t user = ::fork();
  ASSERT_GE(user, 0);
  if (user == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(other_user) != 0 || ::setuid(other_user) != 0) ::_exit(90);
    if (::open(alive.c_str(), O_RDONLY | O_NONBLOCK) >= 0 || errno != EACCES) ::_exit(1);
    if (!served.service.registry().relay_running(*served.pair)) ::_exit(2);
    const auto asked = os::ask_relay_service(served.service.root(), "release " + served.pair->bus_id,
                                             os::RelayClock::now() + 1s);
    if (asked || asked.error().code != EACCES) ::_exit(3);
    ::_exit(::open(served.service.service_file(os::relay_service_lock_name).c_str(), O_RDONLY) < 0 ? as_expected : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(user, &status, 0), user);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), as_expected)
      << "1: the user opened the FIFO for reading; 2: did not see the pair; 3: reached the service; 4: opened the lock";
  EXPECT_TRUE(served.service.registry().relay_running(*served.pair));
}

}  // namespace
}  // namespace wren
