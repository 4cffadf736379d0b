#include "os/serial_port.hpp"

// termios2 comes from the kernel's headers (through serial_device.hpp); glibc's <termios.h> would
// clash with them.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "os/linux/serial_device.hpp"

namespace wren::os {

namespace {

using Clock = std::chrono::steady_clock;

Error last_error() { return error_from_errno(errno); }

// Speeds that have their own Bnnn code; any other rate goes through BOTHER.
speed_t standard_speed_code(std::uint32_t baud) {
  switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return BOTHER;
  }
}

}  // namespace

Result<void> encode_line_settings(termios2& tio, const SerialSettings& settings) {
  // Raw bytes both ways: no line editing, echo, signals, translation or output processing.
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);

  // HUPCL stays as it was: changing it would change what happens to DTR on close.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= CREAD | CLOCAL;
  switch (settings.data_bits) {
    case 5: tio.c_cflag |= CS5; break;
    case 6: tio.c_cflag |= CS6; break;
    case 7: tio.c_cflag |= CS7; break;
    case 8: tio.c_cflag |= CS8; break;
    default: return std::unexpected(error_from_errno(EINVAL));
  }
  if (settings.parity != Parity::none) tio.c_cflag |= PARENB;
  if (settings.parity == Parity::odd) tio.c_cflag |= PARODD;
  if (settings.stop_bits == StopBits::two) tio.c_cflag |= CSTOPB;
  if (settings.flow_control == FlowControl::software) tio.c_iflag |= IXON | IXOFF;
  if (settings.flow_control == FlowControl::hardware) tio.c_cflag |= CRTSCTS;

  tio.c_cflag |= standard_speed_code(settings.baud);  // the input speed follows (CIBAUD cleared)
  tio.c_ispeed = settings.baud;
  tio.c_ospeed = settings.baud;

  // Reads return what is there; poll() does the waiting.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  return {};
}

namespace {

Result<void> apply_settings(int fd, const SerialSettings& settings) {
  termios2 tio{};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return std::unexpected(last_error());
  if (auto encoded = encode_line_settings(tio, settings); !encoded) return encoded;
  if (::ioctl(fd, TCSETS2, &tio) != 0) return std::unexpected(last_error());
  return {};
}

// A counting eventfd: each wake adds one, each take removes one, and a read polls it with the tty.
class EventWaker final : public SerialWaker {
 public:
  explicit EventWaker(int fd) : fd_(fd) {}
  EventWaker(const EventWaker&) = delete;
  EventWaker& operator=(const EventWaker&) = delete;
  ~EventWaker() override { ::close(fd_); }

  void wake() override {
    const std::uint64_t one = 1;
    // Fails only when the count is at its limit, which already guarantees the wake.
    (void)!::write(fd_, &one, sizeof one);
  }

  // Removes one wake; false when none was left.
  bool take() {
    std::uint64_t count = 0;
    return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
  }

  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

[[nodiscard]] std::expected<std::shared_ptr<EventWaker>, Error> make_waker() {
  const int fd = ::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return std::make_shared<EventWaker>(fd);
}

class TtySerialPort final : public SerialPort {
 public:
  TtySerialPort(int fd, std::chrono::nanoseconds timeout, std::shared_ptr<EventWaker> waker)
      : fd_(fd), timeout_(timeout), waker_(std::move(waker)) {}
  TtySerialPort(const TtySerialPort&) = delete;
  TtySerialPort& operator=(const TtySerialPort&) = delete;

  ~TtySerialPort() override {
    // Exclusive mode outlives the descriptor on some ttys (a pty keeps it while its master lives).
    if (exclusive_) (void)::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
  }

  // Takes the port for this descriptor alone. Called once, right after the open.
  Result<void> make_exclusive() {
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      // Another opener holds the port: refused like a busy port.
      return std::unexpected(error_from_errno(errno == EWOULDBLOCK ? EBUSY : errno));
    }
    // Root passes another opener's TIOCEXCL, and clearing that flag on close would undo the
    // other program's hold: a flag that is set already means the port is taken.
    int held = 0;
    if (::ioctl(fd_, TIOCGEXCL, &held) != 0) return std::unexpected(last_error());
    if (held != 0) return std::unexpected(error_from_errno(EBUSY));
    if (::ioctl(fd_, TIOCEXCL) != 0) return std::unexpected(last_error());
    exclusive_ = true;
    return {};
  }

  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    // What has arrived already is taken without a wait. With VMIN and VTIME at 0 a tty that has
    // nothing answers 0 here, as a hung-up one does: the wait below tells them apart.
    const ssize_t ready_now = ::read(fd_, buffer.data(), buffer.size());
    if (ready_now > 0) return static_cast<std::size_t>(ready_now);
    if (ready_now < 0 && errno != EINTR && errno != EAGAIN) return std::unexpected(last_error());
    const auto deadline = Clock::now() + timeout_;
    for (;;) {
      auto ready = wait_until(POLLIN, deadline, Wakeable::yes);
      if (!ready) return std::unexpected(ready.error());
      // The tty first: bytes (or its hang-up) are answered before a wake.
      if (ready->port != 0) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n > 0) return static_cast<std::size_t>(n);
        // End of file on a tty that poll() called readable: the line hung up or the device went.
        if (n == 0) return std::unexpected(error_from_errno(EIO));
        if (errno != EINTR && errno != EAGAIN) return std::unexpected(last_error());
        // A hang-up that leaves nothing to read would otherwise wake every poll at once.
        if (errno == EAGAIN && (ready->port & (POLLHUP | POLLERR)) != 0) return std::unexpected(error_from_errno(EIO));
      }
      if (ready->woken && waker_->take()) return 0;
    }
  }

  Result<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    const auto deadline = Clock::now() + timeout_;
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        if (written > 0) return written;
        return std::unexpected(last_error());
      }
      if (auto ready = wait_until(POLLOUT, deadline, Wakeable::no); !ready) {
        if (ready.error().kind == ErrorKind::timed_out || written > 0) return written;
        return std::unexpected(ready.error());
      }
    }
    return written;
  }

  std::shared_ptr<SerialWaker> waker() override { return waker_; }

 private:
  enum class Wakeable : bool { no, yes };
  struct Ready {
    short port = 0;  // the tty's events
    bool woken = false;
  };

  // Waits until the port is ready for `events` or reports a hang-up or error (the following call
  // then tells which), or, when `wakeable`, until a wake is pending; answers what was seen, or
  // fails with `timed_out` at the deadline.
  Result<Ready> wait_until(short events, Clock::time_point deadline, Wakeable wakeable) {
    for (;;) {
      const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec wait{static_cast<time_t>(seconds.count()),
                          static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
      pollfd entries[2] = {{fd_, events, 0}, {waker_->fd(), POLLIN, 0}};
      const nfds_t count = wakeable == Wakeable::yes ? 2 : 1;
      const int rc = ::ppoll(entries, count, &wait, nullptr);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      if (rc == 0) {
        if (Clock::now() >= deadline) return std::unexpected(error_from_errno(ETIMEDOUT));
        continue;
      }
      if (entries[0].revents & POLLNVAL) return std::unexpected(error_from_errno(EBADF));
      return Ready{entries[0].revents, count == 2 && entries[1].revents != 0};
    }
  }

  int fd_;
  std::chrono::nanoseconds timeout_;
  std::shared_ptr<EventWaker> waker_;
  bool exclusive_ = false;
};

SerialOpenError open_error(int errno_value) {
  switch (errno_value) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case EACCES:
    case EPERM:
    case EBUSY:
      return SerialOpenError{OpenFailure::missing_device, error_from_errno(errno_value)};
    default:
      return SerialOpenError{OpenFailure::other, error_from_errno(errno_value)};
  }
}

class SystemSerialPorts final : public SerialPorts {
 public:
  explicit SystemSerialPorts(PortDeviceRoots roots) : roots_(std::move(roots)) {}

  std::expected<std::unique_ptr<SerialPort>, SerialOpenError> open(std::string_view port_name,
                                                                   const SerialSettings& settings) override {
    auto ports = collect_present_ports(roots_);
    if (!ports) return std::unexpected(SerialOpenError{OpenFailure::other, ports.error()});
    for (const auto& port : *ports) {
      if (port.port_name == port_name) return open_serial_device(port.tty.device_node, settings);
    }
    return std::unexpected(open_error(ENOENT));
  }

 private:
  PortDeviceRoots roots_;
};

}  // namespace

std::expected<std::unique_ptr<SerialPort>, SerialOpenError> open_serial_device(const std::string& path,
                                                                                const SerialSettings& settings) {
  auto waker = make_waker();
  if (!waker) return std::unexpected(SerialOpenError{OpenFailure::other, waker.error()});
  // Non-blocking, so the open does not wait for carrier; poll() does the waiting afterwards.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(open_error(errno));
  auto port = std::make_unique<TtySerialPort>(fd, settings.timeout, std::move(*waker));  // closes fd on every way out

  if (auto exclusive = port->make_exclusive(); !exclusive) return std::unexpected(open_error(exclusive.error().code));
  if (auto applied = apply_settings(fd, settings); !applied) {
    return std::unexpected(SerialOpenError{OpenFailure::other, applied.error()});
  }
  return port;
}

std::unique_ptr<SerialPorts> make_sysfs_serial_ports(PortDeviceRoots roots) {
  return std::make_unique<SystemSerialPorts>(std::move(roots));
}

std::unique_ptr<SerialPorts> make_system_serial_ports() { return make_sysfs_serial_ports(port_device_roots_from_environment()); }

}  // namespace wren::os
