/*
 * Presents Linux usbmon nodes as capture control devices named "USBPcapN". The listing turns each
 * "usbmonN" node into a "USBPcapN" name, and opening "\\.\USBPcapN" opens the matching usbmon
 * node. Control codes become translator settings or a ring-size ioctl, except the hub link, which
 * comes from sysfs. Raw usbmon bytes pass through `UsbmonPcapTranslator` into `stream_`, which
 * reads copy out piece by piece. A read runs `start_read`, then optionally `wait_read` or
 * `cancel_read`, then `finish_read` if `start_read` returned no count, with one read pending at a
 * time.
 */
#include "os/linux/usbmon_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "os/linux/sysfs_port_devices.hpp"
#include "os/linux/sysfs_usb_devices.hpp"
#include "os/linux/usbmon_pcap.hpp"
#include "os/utf8.hpp"

namespace wren::os {

namespace fs = std::filesystem;

namespace {

// Open accepts only paths with this device prefix, such as \\.\USBPcap3.
constexpr std::u16string_view device_path_prefix = u"\\\\.\\";
constexpr std::string_view control_device_prefix = "USBPcap";
constexpr std::string_view usbmon_prefix = "usbmon";
constexpr unsigned long mon_ioct_ring_size = 0x9204;
// Bounds for setup_buffer: a request of 1000 becomes 8192, and one of 2000000 becomes 1228800.
constexpr std::uint32_t smallest_ring = 8192;
constexpr std::uint32_t largest_ring = 1228800;
constexpr std::size_t raw_read_size = 65536;

// The bus number of `name` when it is `prefix` and a decimal number from 1 without leading zeros.
std::optional<unsigned> bus_of(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  // A leading zero is refused, so "usbmon0" and "usbmon07" give nothing and each bus has one
  // spelling; "usbmon12" gives 12.
  if (digits.starts_with('0')) return std::nullopt;
  return parse_unsigned<unsigned>(digits);
}

// Exactly four bytes in host byte order; any other size gives nullopt, which the control codes
// turn into EINVAL.
std::optional<std::uint32_t> u32_input(std::span<const std::uint8_t> input) {
  if (input.size() != 4) return std::nullopt;
  std::uint32_t value = 0;
  std::memcpy(&value, input.data(), sizeof value);
  return value;
}

// The capture of one bus. A query open holds no descriptor, so only the hub link request works on
// it.
class UsbmonControlDevice final : public UsbpcapDevice {
 public:
  // `fd` is -1 for a query open.
  UsbmonControlDevice(std::string sysfs_root, unsigned bus, int fd, bool character_device)
      : sysfs_root_(std::move(sysfs_root)), bus_(bus), fd_(fd), character_device_(character_device) {}
  UsbmonControlDevice(const UsbmonControlDevice&) = delete;
  UsbmonControlDevice& operator=(const UsbmonControlDevice&) = delete;
  ~UsbmonControlDevice() override {
    if (fd_ >= 0) ::close(fd_);  // also releases the flock
  }

  Result<std::size_t> control(UsbpcapControl code, std::span<const std::uint8_t> input,
                              std::span<std::uint8_t> output) override {
    // Answered before the descriptor check, so a query open can ask for it.
    if (code == UsbpcapControl::get_hub_symlink) return hub_symlink(output);
    if (fd_ < 0) return std::unexpected(error_from_errno(EBADF));
    switch (code) {
      case UsbpcapControl::set_snaplen_size: {
        const auto length = u32_input(input);
        if (!length) return std::unexpected(error_from_errno(EINVAL));
        translator_.set_snapshot_length(*length);
        return 0;
      }
      case UsbpcapControl::setup_buffer: {
        const auto size = u32_input(input);
        if (!size) return std::unexpected(error_from_errno(EINVAL));
        if (!character_device_) return 0;  // a recorded stream has no ring
        // The clamp keeps the value within int range before the cast.
        const int ring = static_cast<int>(std::clamp(*size, smallest_ring, largest_ring));
        // A descriptor that refuses the ioctl with ENOTTY keeps its ring, and the request still
        // succeeds.
        if (::ioctl(fd_, mon_ioct_ring_size, ring) < 0 && errno != ENOTTY) {
          return std::unexpected(error_from_errno(errno));
        }
        return 0;
      }
      case UsbpcapControl::start_filtering: {
        UsbmonPcapTranslator::AddressFilter filter;
        if (input.size() != filter.size()) return std::unexpected(error_from_errno(EINVAL));
        std::copy(input.begin(), input.end(), filter.begin());
        // The translator is handed `stream_`, the buffer that reads deliver from.
        translator_.start_filtering(filter, stream_);
        return 0;
      }
      case UsbpcapControl::stop_filtering:
        // What usbmon has already captured is still delivered.
        pump(Pump::everything_ready);
        translator_.stop_filtering();
        return 0;
      case UsbpcapControl::get_hub_symlink:
        break;
    }
    return std::unexpected(error_from_errno(EINVAL));
  }

  // The buffer must stay valid until `finish_read`, because a read that is not ready keeps only
  // this span.
  Result<std::optional<std::size_t>> start_read(std::span<std::uint8_t> buffer) override {
    if (fd_ < 0) return std::unexpected(error_from_errno(EBADF));
    if (pending_) return std::unexpected(error_from_errno(EBUSY));
    // One pump without waiting, so data usbmon already holds completes the read at once.
    pump();
    if (ready()) {
      auto count = deliver(buffer);
      if (!count) return std::unexpected(count.error());
      return *count;
    }
    pending_ = true;
    // Clears any cancel left over from an earlier read.
    cancelled_ = false;
    buffer_ = buffer;
    return std::nullopt;
  }

  ReadWait wait_read(std::chrono::milliseconds timeout) override {
    // A fixed deadline, so retries after EINTR or after a poll that brought too few bytes do not
    // stretch the total wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pending_ && !ready()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ReadWait::timed_out;
      pollfd watch{fd_, POLLIN, 0};
      const int seen = ::poll(&watch, 1, static_cast<int>(left.count()));
      if (seen < 0 && errno == EINTR) continue;
      if (seen < 0) return ReadWait::failed;
      if (seen == 0) return ReadWait::timed_out;
      pump();
    }
    // Also returned when no read is pending.
    return ReadWait::signalled;
  }

  void cancel_read() override {
    // Only sets a flag; `finish_read` stops waiting once it sees it. A cancel with no read pending
    // does nothing.
    if (pending_) cancelled_ = true;
  }

  Result<std::size_t> finish_read() override {
    if (!pending_) return std::unexpected(error_from_errno(EINVAL));
    // Waits without a time limit until there is something to deliver or the read is cancelled.
    while (!ready() && !cancelled_) {
      pollfd watch{fd_, POLLIN, 0};
      if (::poll(&watch, 1, -1) < 0 && errno != EINTR) return std::unexpected(error_from_errno(errno));
      pump();
    }
    pending_ = false;
    // A read that completed before its cancel took effect keeps its data.
    if (ready()) return deliver(buffer_);
    return std::unexpected(error_from_errno(ECANCELED));
  }

 private:
  // Writes the hub path as UTF-16 little-endian with its terminating zero. For example, "ab"
  // becomes the bytes a,0,b,0,0,0, so the output needs 6 bytes or the call fails with ERANGE.
  Result<std::size_t> hub_symlink(std::span<std::uint8_t> output) const {
    const auto path = root_hub_interface_path(sysfs_root_, bus_);
    if (!path) return std::unexpected(path.error());
    std::u16string link = utf16_from_utf8(*path);
    link += u'\0';
    if (link.size() * 2 > output.size()) return std::unexpected(error_from_errno(ERANGE));
    for (std::size_t i = 0; i < link.size(); ++i) {
      output[2 * i] = static_cast<std::uint8_t>(link[i]);
      output[2 * i + 1] = static_cast<std::uint8_t>(link[i] >> 8);
    }
    return link.size() * 2;
  }

  // Something to deliver: stream bytes, the end of the stream, or a failure.
  [[nodiscard]] bool ready() const { return stream_position_ < stream_.size() || ended_ || failure_.has_value(); }

  // Copies as much as fits; 100 waiting bytes and a 60-byte buffer give 60, then 40. A drained
  // stream is cleared so it does not grow. A failure is reported only after the bytes before it
  // are delivered, and an ended stream gives 0.
  Result<std::size_t> deliver(std::span<std::uint8_t> buffer) {
    if (stream_position_ < stream_.size()) {
      const std::size_t count = std::min(buffer.size(), stream_.size() - stream_position_);
      std::copy_n(stream_.begin() + static_cast<std::ptrdiff_t>(stream_position_), count, buffer.begin());
      stream_position_ += count;
      if (stream_position_ == stream_.size()) {
        stream_.clear();
        stream_position_ = 0;
      }
      return count;
    }
    if (failure_) return std::unexpected(*failure_);
    return 0;
  }

  enum class Pump : std::uint8_t { until_deliverable, everything_ready };

  // Reads what usbmon has ready, without waiting: until the stream has something to deliver, or
  // until usbmon has nothing more.
  void pump(Pump how = Pump::until_deliverable) {
    // everything_ready keeps reading until usbmon has nothing more (EAGAIN), ends or fails, even
    // when bytes are already waiting; until_deliverable stops once there is something to deliver.
    while (how == Pump::everything_ready ? !ended_ && !failure_ : !ready()) {
      const ssize_t n = ::read(fd_, raw_.data(), raw_.size());
      if (n < 0 && errno == EINTR) continue;
      // The descriptor is non-blocking, so EAGAIN means nothing more is ready for now.
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0) {
        failure_ = error_from_errno(errno);
      } else if (n == 0) {
        ended_ = true;  // a recorded stream ran out, or its writer went
      } else if (!translator_.feed(std::span(raw_.data(), static_cast<std::size_t>(n)), stream_)) {
        failure_ = error_from_errno(EPROTO);
      }
    }
  }

  std::string sysfs_root_;
  unsigned bus_;
  int fd_;
  bool character_device_;
  UsbmonPcapTranslator translator_;
  std::vector<std::uint8_t> raw_ = std::vector<std::uint8_t>(raw_read_size);
  // Translated output not yet delivered, with `stream_position_` as the first undelivered byte.
  std::vector<std::uint8_t> stream_;
  std::size_t stream_position_ = 0;
  bool ended_ = false;
  std::optional<Error> failure_;
  // The state of the one read that start_read left waiting, and the buffer it must fill.
  bool pending_ = false;
  bool cancelled_ = false;
  std::span<std::uint8_t> buffer_;
};

class UsbmonCaptureDevices final : public UsbpcapDevices {
 public:
  UsbmonCaptureDevices(std::string sysfs_root, std::string dev_root)
      : sysfs_root_(std::move(sysfs_root)), dev_root_(std::move(dev_root)) {}

  // Builds a list ending in two zeros, sorted by bus. For example, usbmon2 and usbmon1 give
  // "USBPcap1", zero, "USBPcap2", zero, zero: 19 units. With no nodes, the list is a single zero.
  Result<std::size_t> list_dos_devices(std::span<char16_t> buffer) override {
    std::error_code error;
    fs::directory_iterator entries(dev_root_, error);
    if (error) return std::unexpected(error_from_errno(error.value()));
    // The map sorts by bus and drops repeats.
    std::map<unsigned, std::u16string> names;
    for (const auto& entry : entries) {
      if (const auto bus = bus_of(entry.path().filename().string(), usbmon_prefix)) {
        names.emplace(*bus, utf16_from_utf8(std::string(control_device_prefix) + std::to_string(*bus)));
      }
    }
    std::u16string list;
    for (const auto& [bus, name] : names) {
      list += name;
      list += u'\0';
    }
    list += u'\0';
    // A buffer that is too small gets nothing written and the call fails with ERANGE.
    if (list.size() > buffer.size()) return std::unexpected(error_from_errno(ERANGE));
    std::copy(list.begin(), list.end(), buffer.begin());
    return list.size();
  }

  // "\\.\USBPcap3" opens dev_root/usbmon3. A query open only checks that the node exists.
  Result<std::unique_ptr<UsbpcapDevice>> open(std::u16string_view path, ControlDeviceAccess access) override {
    if (!path.starts_with(device_path_prefix)) return std::unexpected(error_from_errno(ENOENT));
    const auto bus = bus_of(utf8_from_utf16(path.substr(device_path_prefix.size())), control_device_prefix);
    if (!bus) return std::unexpected(error_from_errno(ENOENT));
    const std::string node = dev_root_ + "/" + std::string(usbmon_prefix) + std::to_string(*bus);
    if (access == ControlDeviceAccess::query) {
      struct stat info {};
      if (::stat(node.c_str(), &info) < 0) return std::unexpected(error_from_errno(errno));
      return std::make_unique<UsbmonControlDevice>(sysfs_root_, *bus, -1, false);
    }
    // Non-blocking, so pump can return when usbmon has nothing ready.
    const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(error_from_errno(errno));
    // usbmon lets every reader in; the flock makes a capture exclusive like the driver's.
    if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
      // Kept before close, which may overwrite errno.
      const int flock_error = errno;
      ::close(fd);
      return std::unexpected(error_from_errno(flock_error));
    }
    struct stat info {};
    // A non-character node such as a recorded file has no ring, so setup_buffer skips it.
    const bool character_device = ::fstat(fd, &info) == 0 && S_ISCHR(info.st_mode);
    return std::make_unique<UsbmonControlDevice>(sysfs_root_, *bus, fd, character_device);
  }

 private:
  std::string sysfs_root_;
  std::string dev_root_;
};

}  // namespace

std::unique_ptr<UsbpcapDevices> make_usbmon_capture_devices(std::string sysfs_root, std::string dev_root) {
  return std::make_unique<UsbmonCaptureDevices>(std::move(sysfs_root), std::move(dev_root));
}

// The same devices, built on the system's sysfs and dev roots.
std::unique_ptr<UsbpcapDevices> make_system_usbpcap_devices() {
  auto roots = system_port_device_roots();
  return make_usbmon_capture_devices(std::move(roots.sysfs), std::move(roots.dev));
}

}  // namespace wren::os
