#pragma once

// The serial-port inventory: which COM ports are present right now, under which names, labels and
// device identities. No state and no cache: every call walks the Ports-class device set afresh.
//
// Threads: any thread, also several at once; a call blocks for as long as the walk takes.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "lib/records.hpp"
#include "os/port_devices.hpp"

namespace wren {

inline constexpr std::size_t port_name_buffer_units = 64;     // 128 bytes with the NUL
inline constexpr std::size_t instance_id_buffer_units = 256;
inline constexpr std::size_t text_property_buffer_units = 1024;  // 2048 bytes

using PortNameCounts = std::unordered_map<std::string, std::uint32_t>;

// The present COM ports, unique by name, ordered by port number; or "Windows could not list
// serial ports. {err}" / "Could not read the Windows serial port inventory. {err}". An empty
// machine is an empty list.
[[nodiscard]] Result<std::vector<Device>> enumerate_com_ports(os::PortDevices& devices);

// One text property of a device in `set`, or nothing when it is absent, empty or too large for its
// 1024-unit buffer.
[[nodiscard]] std::optional<std::string> read_device_text_property(os::PortDeviceSet& set, std::uint32_t index,
                                                                   os::DeviceTextProperty property);

// Removes every device whose name was counted other than once; the rest keep their order.
void retain_unique_port_names(std::vector<Device>& devices, const PortNameCounts& counts);

// The order of the returned list: by the port number read as an unsigned 32-bit key (numbers that
// do not fit have the key 4294967295).
[[nodiscard]] bool port_number_is_less(const Device& a, const Device& b);

}  // namespace wren
