#pragma once

// Scripted capture driver control devices. The test lists the names, says per name what its hub
// link is and how its opens fail, and scripts the capture's reads: each `start_read` takes the
// next scripted read; with none scripted the stream is idle (every wait times out after a
// millisecond, a cancel ends the read as cancelled). Control codes are logged and may be scripted
// to fail; an action may run at a given wait, as the world changing during a slice.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/usbpcap_devices.hpp"

namespace wren::testing {

struct ScriptedRead {
  enum class Kind : std::uint8_t { now, after_waits, start_fails, finish_fails };
  Kind kind = Kind::now;
  std::vector<std::uint8_t> bytes;
  int waits = 0;  // after_waits: waits answered timed_out before one is signalled
  os::Error error;

  static ScriptedRead at_once(std::vector<std::uint8_t> bytes) { return {Kind::now, std::move(bytes), 0, {}}; }
  static ScriptedRead after(int waits, std::vector<std::uint8_t> bytes) {
    return {Kind::after_waits, std::move(bytes), waits, {}};
  }
  static ScriptedRead failing_start(os::Error error) { return {Kind::start_fails, {}, 0, std::move(error)}; }
  static ScriptedRead failing_finish(os::Error error) { return {Kind::finish_fails, {}, 0, std::move(error)}; }
};

struct ControlCall {
  os::UsbpcapControl code;
  std::vector<std::uint8_t> input;
  bool operator==(const ControlCall&) const = default;
};

// The script and log of the capture opens of one control device.
class FakeCaptureScript {
 public:
  void script_read(ScriptedRead read);
  void fail_control(os::UsbpcapControl code, os::Error error);
  // Runs `action` on the reader's thread at the `count`th wait (from 1), before it is answered.
  void at_wait(int count, std::function<void()> action);
  // Answers `failed` at the `count`th wait.
  void fail_wait(int count);

  [[nodiscard]] std::vector<ControlCall> controls() const;
  [[nodiscard]] int waits() const;
  [[nodiscard]] std::size_t reads_left() const;
  [[nodiscard]] int opened() const;
  [[nodiscard]] int closed() const;

 private:
  friend class FakeUsbpcapDevice;
  friend class FakeUsbpcapDevices;

  mutable std::mutex mutex_;
  std::deque<ScriptedRead> reads_;
  std::map<os::UsbpcapControl, os::Error> control_failures_;
  std::map<int, std::function<void()>> wait_actions_;
  std::vector<int> failed_waits_;
  std::vector<ControlCall> controls_;
  int waits_ = 0;
  int opened_ = 0;
  int closed_ = 0;
};

struct FakeControlDevice {
  std::u16string hub_link;  // as the hub link code answers it, without its NUL
  std::optional<os::Error> query_open_failure;
  std::optional<os::Error> hub_link_failure;
  std::optional<os::Error> capture_open_failure;
  std::function<void()> on_capture_open;
  std::shared_ptr<FakeCaptureScript> script = std::make_shared<FakeCaptureScript>();
};

class FakeUsbpcapDevices final : public os::UsbpcapDevices {
 public:
  std::optional<os::Error> list_failure;
  std::vector<std::u16string> names;              // the MS-DOS device names listed, in order
  std::map<std::u16string, FakeControlDevice> devices;  // by name; a name without one fails to open

  os::Result<std::size_t> list_dos_devices(std::span<char16_t> buffer) override;
  os::Result<std::unique_ptr<os::UsbpcapDevice>> open(std::u16string_view path, os::ControlDeviceAccess access) override;

  // Query and capture opens whose device is still open.
  [[nodiscard]] int open_now() const { return *open_now_; }

 private:
  std::shared_ptr<int> open_now_ = std::make_shared<int>(0);
};

}  // namespace wren::testing
