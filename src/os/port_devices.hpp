#pragma once

// The device set of the Ports class: the serial ports present on this machine, each with its
// hardware key (holding "PortName"), its device instance id and its text properties. Shaped like
// the platform's device installation calls, so the inventory keeps its own buffer limits: every
// text comes back in a UTF-16 buffer that the caller provides, and a text that does not fit with
// its terminating NUL is a failure, never a cut text.
//
// Threads: `PortDevices` may be used from any thread, also from several at once. One
// `PortDeviceSet` (and the keys it opened) is used by one thread at a time.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "os/error.hpp"

namespace wren::os {

enum class DeviceTextProperty : std::uint8_t { friendly_name, device_description };

// An open hardware key of one device; closed when dropped.
class DeviceRegistryKey {
 public:
  virtual ~DeviceRegistryKey() = default;

  // Reads the text value `name` into `buffer`: the text and its NUL. Fails when the value is
  // missing, is not a text, or does not fit.
  [[nodiscard]] virtual Result<void> read_text_value(std::string_view name, std::span<char16_t> buffer) = 0;
};

// A snapshot of the present devices of the Ports class, taken when the set was opened. Devices
// are addressed by their index in the set; an index is valid once `enumerate` answered true for
// it. Destroying the set releases everything it holds.
class PortDeviceSet {
 public:
  virtual ~PortDeviceSet() = default;

  // True when the set holds a device at `index`, false when `index` is past the last device.
  // Other failures are errors.
  [[nodiscard]] virtual Result<bool> enumerate(std::uint32_t index) = 0;
  // Opens the device's hardware key for reading its values.
  [[nodiscard]] virtual Result<std::unique_ptr<DeviceRegistryKey>> open_hardware_key(std::uint32_t index) = 0;
  // The device instance id with its NUL.
  [[nodiscard]] virtual Result<void> instance_id(std::uint32_t index, std::span<char16_t> buffer) = 0;
  // A text property with its NUL. A device without the property fails.
  [[nodiscard]] virtual Result<void> text_property(std::uint32_t index, DeviceTextProperty property,
                                                   std::span<char16_t> buffer) = 0;
};

class PortDevices {
 public:
  virtual ~PortDevices() = default;

  // Opens a new set of the Ports-class devices that are present right now.
  [[nodiscard]] virtual Result<std::unique_ptr<PortDeviceSet>> open_present_ports() = 0;
};

// The machine's serial ports as the user's own program sees them: virtual pairs under the numbers
// of the system's pair registry, real ports under the numbers of the user's COM name database (the
// roots come from WRENPORT_SYSTEM_ROOT, WRENPORT_SYSFS_ROOT, WRENPORT_DEV_ROOT and
// WRENPORT_COM_DB_DIR when they are set).
[[nodiscard]] std::unique_ptr<PortDevices> make_system_port_devices();
// The same as the elevated tools see them: nothing of any user's is read or written, so real ports
// are named for the one run with numbers that no pair holds.
[[nodiscard]] std::unique_ptr<PortDevices> make_elevated_port_devices();

// How every implementation delivers a text into a caller's buffer: the text and a terminating NUL,
// or ERANGE when the two do not fit.
[[nodiscard]] inline Result<void> copy_text_to_buffer(std::u16string_view text, std::span<char16_t> buffer) {
  if (text.size() >= buffer.size()) return std::unexpected(error_from_errno(ERANGE));
  const auto end = std::copy(text.begin(), text.end(), buffer.begin());
  *end = u'\0';
  return {};
}

}  // namespace wren::os
