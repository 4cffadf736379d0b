#pragma once

// The capture target of a USB CDC serial port: the root hub it hangs under, its address, its two
// bulk endpoints and a way to tell later that the very same device is still on the same hub port.
// `resolve_usb_target` works them out from the port's identity; `usb_target_still_present`
// re-checks a target. No state between calls.
//
// Threads: both run on the caller's thread. A target is moved whole to the thread that uses it and
// is then used by that thread alone; its hub requests are synchronous.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "os/usb_devices.hpp"

namespace wren {

inline constexpr std::string_view usb_target_unusable_text =
    "USBPcap requires a connected USB CDC serial port with an identifiable data interface.";
inline constexpr std::string_view usb_target_changed_text = "The USB device changed while its capture address was resolved.";
inline constexpr std::string_view usb_target_changed_during_setup_text = "The USB device changed during setup.";

inline constexpr std::size_t device_id_buffer_units = 256;
inline constexpr std::size_t interface_list_buffer_units = 1024;
inline constexpr std::size_t connection_information_buffer_size = 387;  // the fixed part and 32 pipes
inline constexpr std::size_t connection_information_fixed_size = 35;
inline constexpr std::size_t driver_key_buffer_size = 1024;
inline constexpr std::size_t descriptor_request_buffer_size = 12 + 65535;

// Owns the open hub of its device; move-only, releasing it closes the hub.
struct UsbTarget {
  std::string root_hub_path;
  std::string driver_key;  // never empty
  std::unique_ptr<os::UsbHub> hub;
  std::uint32_t port = 0;  // on the parent hub; never 0
  std::uint8_t bulk_out = 0;
  std::uint8_t bulk_in = 0;
  std::uint8_t address = 0;  // 1 to 127
};

// The fixed part of the hub's connection information.
struct ConnectionInformation {
  std::uint8_t num_configurations = 0;
  std::uint8_t current_configuration = 0;
  std::uint8_t speed = 0;
  std::uint8_t device_is_hub = 0;
  std::uint16_t device_address = 0;
  std::uint32_t connection_status = 0;
};

// The target of the port with identity `identity`, or the failure's text.
[[nodiscard]] Result<UsbTarget> resolve_usb_target(os::UsbDeviceTree& devices, std::string_view identity);

// True when the hub still reports, on the target's port, a connected device at the target's
// address with the target's driver key. Every failure counts as false.
[[nodiscard]] bool usb_target_still_present(const UsbTarget& target);

// The first present hub interface path of `node`, or nothing.
[[nodiscard]] std::optional<std::string> hub_interface_path(os::UsbDeviceTree& devices, const os::DeviceNode& node);

// The hub's connection information for `port`; a reply of 34 bytes or less is an error with the
// text "Incomplete USB connection information".
[[nodiscard]] os::Result<ConnectionInformation> query_connection_info(os::UsbHub& hub, std::uint32_t port);

// The driver key the hub reports for `port`, or nothing.
[[nodiscard]] std::optional<std::string> query_port_driver_key(os::UsbHub& hub, std::uint32_t port);

// Sends the descriptor request in `request` (the request's 12 bytes, then room for the answer);
// answers the number of bytes returned.
[[nodiscard]] os::Result<std::size_t> query_config_descriptor(os::UsbHub& hub, std::span<std::uint8_t> request);

// The (bulk OUT, bulk IN) endpoint addresses of the CDC data interface in a configuration
// descriptor, chosen by the union of interface `mi` when given; nothing when there is no single
// such pair.
[[nodiscard]] std::optional<std::pair<std::uint8_t, std::uint8_t>> find_cdc_bulk_endpoints(
    std::span<const std::uint8_t> bytes, std::optional<std::uint8_t> mi);

}  // namespace wren
