/*
 * Exercises the Linux serial-port layer against a pseudo-terminal pair that stands in for a real
 * line. Settings are checked twice: once as encode_line_settings writes them into a termios2, and
 * once as the driver holds them after a port opens, read back through the master side. Reads,
 * writes, time-outs, wakes, hang-ups and exclusive opens then run through the opened port. A
 * forked helper process plays another program that holds the line. The last test opens a port by
 * COM name through a fake device-model tree whose roots are passed in environment variables.
 */
#include "os/linux/serial_device.hpp"

#include <asm/termbits.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_sysfs_tree.hpp"
#include "fakes/pty_pair.hpp"
#include "support/test_support.hpp"

namespace wren {
namespace {

using namespace std::chrono_literals;

// The line's settings as the kernel holds them (a pty's master reads the slave's termios).
termios2 line_settings(const testing::PtyPair& pty) {
  termios2 tio{};
  // TCGETS2 fills c_ispeed and c_ospeed, which carry arbitrary rates such as 250000. If the ioctl
  // fails, a failure is recorded and the zeroed struct is returned.
  EXPECT_EQ(::ioctl(pty.master(), TCGETS2, &tio), 0);
  return tio;
}

using Pty = testing::PtyPair;

// A 40 ms read time-out keeps short the tests that wait for a time-out; every other field keeps
// the default of SerialSettings.
os::SerialSettings settings(std::uint32_t baud = 115200) {
  os::SerialSettings s;
  s.baud = baud;
  s.timeout = 40ms;
  return s;
}

// Records the open error's text as a failure and returns nullptr, so callers can stop with
// ASSERT_TRUE on the pointer.
std::unique_ptr<os::SerialPort> open_ok(const std::string& path, const os::SerialSettings& s) {
  auto port = os::open_serial_device(path, s);
  EXPECT_TRUE(port) << port.error().error.text;
  return port ? std::move(*port) : nullptr;
}

// One line configuration and what it must produce: size is the CSIZE field, parity the PARENB and
// PARODD bits, and speed_code the CBAUD bits.
struct SettingsCase {
  const char* title;
  os::SerialSettings settings;
  tcflag_t size;
  tcflag_t parity;  // PARENB and PARODD as set
  bool two_stop_bits;
  bool rts_cts;
  bool xon_xoff;
  tcflag_t speed_code;
};

// The fields go in aggregate order: baud, data bits, parity, stop bits, flow control, then a 40 ms
// time-out.
os::SerialSettings line(std::uint32_t baud, std::uint8_t bits, os::Parity parity, os::StopBits stop, os::FlowControl flow) {
  return os::SerialSettings{baud, bits, parity, stop, flow, 40ms};
}

class AppliedSettings : public ::testing::TestWithParam<SettingsCase> {};

// A pty keeps every setting but the character size and the parity enable, which its driver forces
// to CS8 without parity; those two are checked as they are handed to the driver.
TEST_P(AppliedSettings, HandedToTheDriver) {
  const auto& c = GetParam();
  termios2 tio{};
  // Every flag the encoder may have to clear is set beforehand, with a B38400 speed code. This
  // proves that stale bits are removed, not only that new ones are added; HUPCL must still be set
  // afterwards.
  tio.c_cflag = CS8 | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL | B38400;
  ASSERT_TRUE(os::encode_line_settings(tio, c.settings));
  EXPECT_EQ(tio.c_cflag & CSIZE, c.size);
  EXPECT_EQ(tio.c_cflag & (PARENB | PARODD), c.parity);
  EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.two_stop_bits);
  EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, c.rts_cts);
  EXPECT_NE(tio.c_cflag & HUPCL, 0u);
}

TEST_P(AppliedSettings, ReadBackFromTheLine) {
  Pty pty;
  const auto& c = GetParam();
  auto port = open_ok(pty.path(), c.settings);
  ASSERT_TRUE(port);
  const termios2 tio = line_settings(pty);
  // Only PARODD is compared, since the pty clears PARENB whatever was asked.
  EXPECT_EQ(tio.c_cflag & PARODD, c.parity & PARODD);
  EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.two_stop_bits);
  EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, c.rts_cts);
  EXPECT_EQ((tio.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF), c.xon_xoff);
  // A rate with its own constant gets that constant in CBAUD, and any other rate gets BOTHER.
  // Either way the exact rate is stored in both speed fields, e.g. 31337 in c_ospeed and in
  // c_ispeed.
  EXPECT_EQ(tio.c_cflag & CBAUD, c.speed_code);
  EXPECT_EQ(tio.c_ospeed, c.settings.baud);
  EXPECT_EQ(tio.c_ispeed, c.settings.baud);
  // Raw: no line editing, echo, signals, input translation or output processing.
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_NE(tio.c_cflag & CREAD, 0u);
  EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
}

// Each case is named by its title; 250000 and 31337 have no B constant, so both expect BOTHER.
INSTANTIATE_TEST_SUITE_P(
    SerialDevice, AppliedSettings,
    ::testing::Values(
        SettingsCase{"eight_none_one", line(115200, 8, os::Parity::none, os::StopBits::one, os::FlowControl::none), CS8,
                     0, false, false, false, B115200},
        SettingsCase{"seven_even_two_rts_cts", line(9600, 7, os::Parity::even, os::StopBits::two, os::FlowControl::hardware),
                     CS7, PARENB, true, true, false, B9600},
        SettingsCase{"six_odd_xon_xoff", line(57600, 6, os::Parity::odd, os::StopBits::one, os::FlowControl::software), CS6,
                     PARENB | PARODD, false, false, true, B57600},
        SettingsCase{"five_bits", line(300, 5, os::Parity::none, os::StopBits::one, os::FlowControl::none), CS5, 0, false,
                     false, false, B300},
        SettingsCase{"non_standard_rate", line(250000, 8, os::Parity::none, os::StopBits::one, os::FlowControl::none), CS8, 0,
                     false, false, false, BOTHER},
        SettingsCase{"odd_rate", line(31337, 8, os::Parity::none, os::StopBits::one, os::FlowControl::none), CS8, 0, false,
                     false, false, BOTHER}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.title); });

TEST(SerialDevice, HangUpOnCloseFlagIsLeftAsTheDriverHasIt) {
  // The flag is set or cleared through the master before the open, and in both cases the open must
  // leave it as it was.
  for (const bool hupcl : {false, true}) {
    Pty pty;
    termios2 tio = line_settings(pty);
    tio.c_cflag = hupcl ? (tio.c_cflag | HUPCL) : (tio.c_cflag & ~static_cast<tcflag_t>(HUPCL));
    ASSERT_EQ(::ioctl(pty.master(), TCSETS2, &tio), 0);
    auto port = open_ok(pty.path(), settings());
    EXPECT_EQ((line_settings(pty).c_cflag & HUPCL) != 0, hupcl);
  }
}

TEST(SerialDevice, ReadAnswersWhatHasArrivedAndWriteReachesThePeer) {
  Pty pty;
  auto port = open_ok(pty.path(), settings());
  ASSERT_TRUE(port);
  pty.write("hello\r\n");
  std::vector<std::uint8_t> buffer(4096);
  // The read returns what is already buffered without waiting for the buffer to fill: 7 bytes into
  // a 4096-byte buffer.
  auto n = port->read(buffer);
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)), "hello\r\n");

  const std::string out = "ping\n\x11\x13\x03";  // no translation, no flow-control or signal bytes eaten
  auto written = port->write(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(*written, out.size());
  EXPECT_EQ(pty.read(out.size()), out);
}

TEST(SerialDevice, ReadWithNothingArrivingTimesOut) {
  Pty pty;
  auto s = settings();
  s.timeout = 60ms;
  auto port = open_ok(pty.path(), s);
  ASSERT_TRUE(port);
  std::vector<std::uint8_t> buffer(16);
  const auto start = std::chrono::steady_clock::now();
  // With nothing written, the read must fail as timed_out after at least the 60 ms asked for; the
  // 2 s bound catches a wait with no limit.
  auto n = port->read(buffer);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, os::ErrorKind::timed_out);
  EXPECT_GE(waited, 60ms);
  EXPECT_LT(waited, 2s);
}

TEST(SerialDevice, InterruptedWaitIsResumed) {
  // The handler does nothing; it exists so that SIGUSR1 interrupts the reader's wait instead of
  // ending the process.
  struct sigaction action{};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the wait sees EINTR
  struct sigaction previous{};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  Pty pty;
  auto s = settings();
  s.timeout = 3s;
  auto port = open_ok(pty.path(), s);
  ASSERT_TRUE(port);
  std::atomic<bool> done{false};
  // Starts as an error, so a read that never stored a result fails the test.
  os::Result<std::size_t> n = std::unexpected(os::Error{});
  std::vector<std::uint8_t> buffer(16);
  std::thread reader([&] {
    n = port->read(buffer);
    done = true;
  });
  // Sends up to five signals 20 ms apart and stops early if the read has already ended. The byte
  // written after them is what the read must return, so a read that gave up on EINTR fails.
  for (int i = 0; i < 5 && !done; ++i) {
    std::this_thread::sleep_for(20ms);
    pthread_kill(reader.native_handle(), SIGUSR1);
  }
  pty.write("x");
  reader.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(*n, 1u);
}

// The read waits on a 10 s time-out, so only the wake can end it with 0 bytes.
TEST(SerialDevice, WakeEndsAWaitingReadWithZeroBytes) {
  Pty pty;
  auto s = settings();
  s.timeout = 10s;
  auto port = open_ok(pty.path(), s);
  ASSERT_TRUE(port);
  auto waker = port->waker();
  std::vector<std::uint8_t> buffer(16);
  // std::launch::async puts the read on a thread of its own, so wake() comes from another thread.
  auto reading = std::async(std::launch::async, [&] { return port->read(buffer); });
  std::this_thread::sleep_for(50ms);  // most likely waiting by now; a wake before the read counts too
  waker->wake();
  auto n = reading.get();
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(*n, 0u);
}

TEST(SerialDevice, EachWakeEndsOneReadAfterTheBytesThatAreThere) {
  Pty pty;
  auto port = open_ok(pty.path(), settings());
  ASSERT_TRUE(port);
  auto waker = port->waker();
  // Two wakes are queued before any read, plus one byte. The first read returns the byte, the next
  // two return 0 each, and a fourth finds no wake left and times out. value_or(99) turns an error
  // into a count that matches none of the expected ones.
  waker->wake();
  waker->wake();
  pty.write("x");
  std::vector<std::uint8_t> buffer(16);
  EXPECT_EQ(port->read(buffer).value_or(99), 1u);
  EXPECT_EQ(port->read(buffer).value_or(99), 0u);
  EXPECT_EQ(port->read(buffer).value_or(99), 0u);
  auto idle = port->read(buffer);
  ASSERT_FALSE(idle) << "a wake counted more than once";
  EXPECT_EQ(idle.error().kind, os::ErrorKind::timed_out);

  // The waker outlives its port, harmlessly.
  port.reset();
  // After the port is gone, wake() must not fail; a fresh open succeeding shows the exclusive hold
  // went with the port.
  waker->wake();
  EXPECT_TRUE(open_ok(pty.path(), settings())) << "the waker kept the line open";
}

TEST(SerialDevice, WriteToAStalledLineAnswersThePartAcceptedThenNothing) {
  Pty pty;  // the peer never reads
  auto port = open_ok(pty.path(), settings());
  ASSERT_TRUE(port);
  const std::vector<std::uint8_t> big(1 << 20, 'a');
  // 1 MiB is more than the pty buffers, so the first write accepts only part of it. The second,
  // with the buffer full, returns 0 bytes rather than an error.
  auto first = port->write(big);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_GT(*first, 0u);
  EXPECT_LT(*first, big.size());
  auto second = port->write(big);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(*second, 0u);
}

TEST(SerialDevice, SecondOpenerIsRefusedAsBusyUntilTheFirstCloses) {
  Pty pty;
  auto first = open_ok(pty.path(), settings());
  ASSERT_TRUE(first);
  // The first port holds the line exclusively. The second open fails with EBUSY under the
  // missing_device kind, its text in the "system text (os error N)" form.
  auto second = os::open_serial_device(pty.path(), settings());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().failure, os::OpenFailure::missing_device);
  EXPECT_EQ(second.error().error.code, EBUSY);
  EXPECT_EQ(second.error().error.text, "Device or resource busy (os error 16)");
  // The refused opener must not have undone the holder's exclusive mode.
  EXPECT_FALSE(os::open_serial_device(pty.path(), settings()));

  first.reset();
  EXPECT_TRUE(open_ok(pty.path(), settings()));
}

// Another program on the same line: a process of its own that opens the tty and holds it with
// TIOCEXCL (and no lock file) until it is dropped, as a terminal program does.
class ExclusiveHolder {
 public:
  // Two pipes link the holder to its child. The child reports on ready whether it opened the tty
  // and set TIOCEXCL, then blocks reading release_. When the parent closes its write end, that
  // read ends at EOF and the child exits, dropping its hold. The child closes its own copy of that
  // write end first, since otherwise the read would never see EOF. If fork fails, no child writes
  // to ready, the parent's read ends at EOF and the constructor throws.
  explicit ExclusiveHolder(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(release_) != 0) throw std::runtime_error("no pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(release_[1]);
      const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      const char held = fd >= 0 && ::ioctl(fd, TIOCEXCL) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &held, 1);
      char byte;
      (void)!::read(release_[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    char held = 'n';
    const bool answered = ::read(ready[0], &held, 1) == 1;
    ::close(ready[0]);
    if (!answered || held != 'y') throw std::runtime_error("the holder could not take the line");
  }
  // Closing release_[1] is what lets the child finish; waitpid then reaps it, so the hold is gone
  // once the destructor returns.
  ~ExclusiveHolder() {
    ::close(release_[1]);
    ::close(release_[0]);
    ::waitpid(pid_, nullptr, 0);
  }
  ExclusiveHolder(const ExclusiveHolder&) = delete;
  ExclusiveHolder& operator=(const ExclusiveHolder&) = delete;

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
};

// The exclusive flag of the tty at `path`, read through a descriptor of its own (root only: the
// flag refuses everyone else).
bool exclusive_flag(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  EXPECT_GE(fd, 0);
  int held = 0;
  // TIOCGEXCL stores a nonzero value while the tty is in exclusive mode.
  EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &held), 0);
  ::close(fd);
  return held != 0;
}

TEST(SerialDevice, LineThatAnotherProgramHoldsExclusivelyIsBusyAlsoForRootAndKeepsItsHold) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root passes another opener's exclusive hold";
  Pty pty;
  ExclusiveHolder holder(pty.path());
  {
    // Root could open past TIOCEXCL, so the port layer itself must notice the other hold and
    // answer EBUSY. It must also not clear the holder's flag on the way out.
    auto opened = os::open_serial_device(pty.path(), settings());
    EXPECT_FALSE(opened) << "opened a line that another program holds exclusively";
    if (!opened) {
      EXPECT_EQ(opened.error().failure, os::OpenFailure::missing_device);
      EXPECT_EQ(opened.error().error.code, EBUSY);
    }
  }  // a port opened anyway is closed here
  EXPECT_TRUE(exclusive_flag(pty.path())) << "the holder's exclusive mode was cleared";
}

TEST(SerialDevice, ClosingClearsTheExclusiveModeThatTheOpenSet) {
  Pty pty;
  auto port = open_ok(pty.path(), settings());
  ASSERT_TRUE(port);
  // Only root can open the line a second time to look at the flag directly; for other users the
  // reopen after the close is the proof.
  if (::geteuid() == 0) {
    EXPECT_TRUE(exclusive_flag(pty.path()));
  }
  port.reset();
  EXPECT_TRUE(open_ok(pty.path(), settings())) << "the line stayed exclusive after the close";
}

TEST(SerialDevice, HangUpIsAReadAndAWriteError) {
  Pty pty;
  auto port = open_ok(pty.path(), settings());
  ASSERT_TRUE(port);
  pty.write("bye");
  std::vector<std::uint8_t> buffer(16);
  EXPECT_EQ(port->read(buffer).value_or(0), 3u);
  // The 3 bytes written before the hang-up are read first; after it, reads and writes both fail
  // with EIO.
  pty.hang_up();
  auto n = port->read(buffer);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().code, EIO);
  EXPECT_EQ(n.error().text, "Input/output error (os error 5)");
  const std::uint8_t byte = 1;
  auto written = port->write(std::span(&byte, 1));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, EIO);
}

TEST(SerialDevice, DataBitsOutsideFiveToEightAreRefused) {
  termios2 tio{};
  auto s = settings();
  s.data_bits = 9;
  // The encoder refuses 9 data bits with EINVAL and works on a bare termios2, with no device
  // involved.
  auto encoded = os::encode_line_settings(tio, s);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().code, EINVAL);
}

TEST(SerialDevice, OpenFailuresTellAMissingDeviceFromOthers) {
  testing::TempDir dir;
  // A path that does not exist gives missing_device with ENOENT; a regular file opens but is no
  // tty, so it gives other with ENOTTY.
  auto missing = os::open_serial_device((dir.path() / "ttyUSB9").string(), settings());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().failure, os::OpenFailure::missing_device);
  EXPECT_EQ(missing.error().error.code, ENOENT);

  testing::write_file(dir.path() / "plain", "");
  auto not_a_tty = os::open_serial_device((dir.path() / "plain").string(), settings());
  ASSERT_FALSE(not_a_tty);
  EXPECT_EQ(not_a_tty.error().failure, os::OpenFailure::other);
  EXPECT_EQ(not_a_tty.error().error.code, ENOTTY);
}

// The ports of the system found by COM name through the device model (roots from the environment).
TEST(SystemSerialPorts, OpensAPortByItsComName) {
  testing::TempDir dir;
  testing::FakeSysfsTree tree(dir.path());
  Pty pty;
  // Adds one fake USB serial device named ttyUSB0, whose device node is linked to the pty so that
  // an open reaches it.
  tree.add_usb_serial("1-2", "0403", "6001", "A1", "FT232R USB UART", "ttyUSB0");
  tree.link_node("ttyUSB0", pty.path());
  const auto roots = tree.roots();
  ::setenv("WRENPORT_SYSFS_ROOT", roots.sysfs.c_str(), 1);
  ::setenv("WRENPORT_DEV_ROOT", roots.dev.c_str(), 1);
  ::setenv("WRENPORT_COM_DB_DIR", roots.com_db_folder->c_str(), 1);
  // The roots are unset before the first open, so the test expects them to be taken when the port
  // list is made.
  auto ports = os::make_system_serial_ports();
  ::unsetenv("WRENPORT_SYSFS_ROOT");
  ::unsetenv("WRENPORT_DEV_ROOT");
  ::unsetenv("WRENPORT_COM_DB_DIR");

  // The only device added is expected under COM1; a COM name with no device gives missing_device
  // with ENOENT.
  auto port = ports->open("COM1", settings());
  ASSERT_TRUE(port) << port.error().error.text;
  pty.write("x");
  std::vector<std::uint8_t> buffer(4);
  EXPECT_EQ((*port)->read(buffer).value_or(0), 1u);

  auto absent = ports->open("COM2", settings());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().failure, os::OpenFailure::missing_device);
  EXPECT_EQ(absent.error().error.code, ENOENT);
}

}  // namespace
}  // namespace wren
