#pragma once

// The configuration manager's device tree as far as USB devices need it, and the USB hub driver's
// requests on a hub's device interface. Shaped like the platform's calls, so the caller keeps its
// own buffers and buffer limits: texts come back in a UTF-16 buffer that the caller provides
// (a list of texts as NUL-terminated texts and one more NUL), byte values in a caller's byte buffer.
//
// Threads: `UsbDeviceTree` may be used from any thread, also from several at once. One open
// `UsbHub` is used by one thread at a time; dropping it closes it. Every call reads the present
// state of the machine: a device that went away makes later calls fail or answer "not connected".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "os/error.hpp"

namespace wren::os {

// One node of the device tree: a USB device, one of its interfaces, a hub, or a node above the
// root hubs. An opaque token; it stays valid while its device is present.
struct DeviceNode {
  std::string key;
  bool operator==(const DeviceNode&) const = default;
};

// The registry properties of a device node that can be read, by their property numbers.
enum class DeviceRegistryProperty : std::uint32_t {
  driver = 10,   // the driver key, a NUL-terminated UTF-16 text
  address = 29,  // the port number on the parent hub, an unsigned 32-bit little-endian value
};

// The hub driver's requests. Each takes one buffer as input and output, laid out as the hub
// driver's byte-packed little-endian structures:
// - `connection_information_ex`: in: port (u32 at 0); out: port, device descriptor (18 bytes at 4),
//   current configuration value (u8 at 22), speed (u8 at 23), is-hub (u8 at 24), device address
//   (u16 at 25), open pipe count (u32 at 27), connection status (u32 at 31; 1 connected, 0 nothing
//   on the port), then the open pipes in 11-byte entries. At least 35 bytes.
// - `connection_driver_key_name`: in: port (u32 at 0); out: port, the length the whole answer needs
//   (u32 at 4), the driver key of the device on the port as NUL-terminated UTF-16 from 8. A buffer
//   too short for the key gets the length and an empty key (10 bytes).
// - `descriptor_from_connection`: in: port (u32 at 0), setup packet (bmRequest u8 at 4, bRequest u8
//   at 5, wValue u16 at 6: descriptor type in the high byte and index in the low, wIndex u16 at 8,
//   wLength u16 at 10); out: the same 12 bytes, then the descriptor bytes the device answers, at
//   most wLength.
// The answer is the number of bytes returned.
enum class HubRequest : std::uint32_t {
  connection_information_ex = 0x220448,
  connection_driver_key_name = 0x220420,
  descriptor_from_connection = 0x220410,
};

// An open hub device interface, opened for sending requests.
class UsbHub {
 public:
  virtual ~UsbHub() = default;

  // Sends `request` synchronously with `buffer` as input and output.
  [[nodiscard]] virtual Result<std::size_t> request(HubRequest request, std::span<std::uint8_t> buffer) = 0;
};

class UsbDeviceTree {
 public:
  virtual ~UsbDeviceTree() = default;

  // The present device node whose instance id is `instance_id` (letter case ignored).
  [[nodiscard]] virtual Result<DeviceNode> locate_node(std::u16string_view instance_id) = 0;
  // The node's parent; fails at the top of the tree.
  [[nodiscard]] virtual Result<DeviceNode> parent(const DeviceNode& node) = 0;
  // The node's instance id and its NUL; an id exactly as long as the buffer comes without NUL, a
  // longer one fails.
  [[nodiscard]] virtual Result<void> device_id(const DeviceNode& node, std::span<char16_t> buffer) = 0;
  // The present USB hub interfaces of the device with instance id `device_id`, as a list of paths
  // (an empty list is a single NUL). A list that does not fit fails.
  [[nodiscard]] virtual Result<void> hub_interface_list(std::u16string_view device_id, std::span<char16_t> buffer) = 0;
  // Reads a registry property of the node into `buffer`; answers its length in bytes. A node
  // without the property, or a value that does not fit, fails.
  [[nodiscard]] virtual Result<std::size_t> registry_property(const DeviceNode& node, DeviceRegistryProperty property,
                                                              std::span<std::uint8_t> buffer) = 0;
  // Opens a hub interface path (as `hub_interface_list` gives it) for requests.
  [[nodiscard]] virtual Result<std::unique_ptr<UsbHub>> open_hub(std::u16string_view interface_path) = 0;
};

// The machine's USB devices (sysfs under WRENPORT_SYSFS_ROOT when it is set).
[[nodiscard]] std::unique_ptr<UsbDeviceTree> make_system_usb_device_tree();

}  // namespace wren::os
