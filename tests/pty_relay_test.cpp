#include "os/linux/pty_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "support/test_support.hpp"

namespace wren {
namespace {

using namespace std::chrono_literals;

// How long a reader waits for the next bytes before it takes the transfer to have stalled.
constexpr int stall_ms = 10000;

// A relay of our own in a child process, as the stand-in setup tool starts it, serving two
// endpoints under a temporary folder for the user running the test.
class Relay {
 public:
  Relay() {
    const std::string folder = dir_.path().string();
    setup_ = os::RelaySetup{folder + "/dev/ttyCNCA0", folder + "/dev/ttyCNCB0", folder + "/relay.lock",
                            folder + "/relay.pid", ::getuid(), ::getgid()};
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
  ~Relay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] const std::string& a() const { return setup_.link_a; }
  [[nodiscard]] const std::string& b() const { return setup_.link_b; }
  [[nodiscard]] const os::RelaySetup& setup() const { return setup_; }

  // Sends the stop signal; the exit status once the relay has ended, -1 when it had not ended
  // after `limit` (it is killed then).
  [[nodiscard]] int stop(std::chrono::milliseconds limit = 10s) {
    ::kill(pid_, SIGTERM);
    const bool ended = testing::process_ends_within(pid_, limit);
    if (!ended) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
  Relay relay;
  ASSERT_TRUE(relay.ready());
  Open a(relay.a());
  Open b(relay.b());
  ASSERT_GE(a.fd(), 0);
  ASSERT_GE(b.fd(), 0);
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
  Relay relay;
  ASSERT_TRUE(relay.ready());
  Open a(relay.a(), O_NONBLOCK);
  Open b(relay.b());
  ASSERT_GE(a.fd(), 0);
  ASSERT_GE(b.fd(), 0);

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

// An endpoint closed and opened again: traffic goes on both ways, bytes sent to it while it was
// closed wait for its next user, and what its last user wrote before closing still arrives.
TEST(PtyRelay, AnEndpointClosedAndOpenedAgainKeepsEveryByte) {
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

  const std::string while_closed = pattern(8000, 4);  // less than the endpoints hold
  ASSERT_TRUE(write_all(a.fd(), while_closed));
  Open b(relay.b());
  ASSERT_GE(b.fd(), 0);
  expect_same(read_bytes(b.fd(), while_closed.size()), while_closed, "sent while B was closed");
  ASSERT_TRUE(write_all(b.fd(), "next user"));
  expect_same(read_bytes(a.fd(), 9), "next user", "after the reopening");
}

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

}  // namespace
}  // namespace wren
