/*
 * Resolves a USB CDC serial port's identity into a UsbTarget by checking the identity's form,
 * walking the device tree from its node to the USB device, the parent hub and the root hub, and
 * opening the parent hub. The device's registry driver key must match what the opened hub reports
 * for the device's port. The connection must pass usable_connection, and the configuration
 * descriptors read through the hub must yield one bulk OUT and one bulk IN endpoint. Before it is
 * returned, the assembled target is checked once more with usb_target_still_present, the same test
 * later callers use to tell that the device is still on that port.
 */
#include "capture/usb_target.hpp"

#include <algorithm>
#include <vector>

#include "base/bytes.hpp"
#include "base/text.hpp"

namespace wren {

namespace {

// Both usable_connection and usb_target_still_present require exactly this status, so any other
// status rejects the connection.
constexpr std::uint32_t device_connected = 1;
// Caps the parent steps find_root_hub takes, so a tree with no matching root hub id cannot loop
// without end.
constexpr std::size_t max_root_hub_moves = 8;

using Failure = std::unexpected<std::string>;

// Every unusable case shares this one text, so the caller cannot tell which check failed.
Failure unusable() { return Failure(std::string(usb_target_unusable_text)); }

// A platform answer, or the text that stands for its failure.
template <class T>
Result<T> or_text(os::Result<T> answer, std::string_view text) {
  // The platform's error detail is dropped here, and only the given text survives.
  if (!answer) return Failure(std::string(text));
  return std::move(*answer);
}
template <class T>
Result<T> or_text(std::optional<T> answer, std::string_view text) {
  if (!answer) return Failure(std::string(text));
  return std::move(*answer);
}
// These shorthands bind the common unusable text to either kind of answer.
template <class T>
Result<T> or_unusable(os::Result<T> answer) {
  return or_text(std::move(answer), usb_target_unusable_text);
}
template <class T>
Result<T> or_unusable(std::optional<T> answer) {
  return or_text(std::move(answer), usb_target_unusable_text);
}

// One optional "+", then one or more hexadecimal digits, at most 255.
std::optional<std::uint8_t> parse_mi(std::string_view text) {
  return parse_unsigned<std::uint8_t>(text, 16, PlusSign::allowed);
}

// Steps 1 and 2: the identity must be a USB device's; answers its MI, if it has one.
Result<std::optional<std::uint8_t>> parse_identity(std::string_view identity) {
  // Matching uses an upper-cased copy, so a lower-case "usb\vid_..." passes too; the slices below
  // index into that copy.
  const std::string upper = upper_ascii(identity);
  const auto separator = upper.find('\\');
  // The first backslash must sit at index 3 and be followed by "VID_": "USB\VID_1234&PID_5678\X"
  // passes, while "USBSTOR\X" fails.
  if (separator != 3 || !upper.starts_with("USB") || upper.compare(4, 4, "VID_") != 0) return unusable();
  const std::string_view rest = std::string_view(upper).substr(4);
  // Only the hardware part before the next backslash is searched, so an "&MI_" in the instance
  // suffix never counts.
  const std::string_view hardware = rest.substr(0, rest.find('\\'));
  const auto mi_start = hardware.find("&MI_");
  // With no MI, the identity names the device itself rather than one interface of a composite
  // device.
  if (mi_start == std::string_view::npos) return std::nullopt;
  const std::string_view after = hardware.substr(mi_start + 4);
  // The MI text runs to the next "&MI_" or to the end of the hardware part, so "&MI_02" gives 2,
  // and any other trailing text makes parse_mi fail and the identity unusable.
  const auto mi = parse_mi(after.substr(0, after.find("&MI_")));
  if (!mi) return unusable();
  return mi;
}

// The node's instance id, read into a zeroed buffer, up to its first 0 unit.
std::optional<std::string> read_device_id(os::UsbDeviceTree& devices, const os::DeviceNode& node) {
  // The zero-filled buffer lets text_from_wide_buffer stop at the id's end, and a failed read
  // yields nothing rather than part of an id.
  std::array<char16_t, device_id_buffer_units> buffer{};
  if (!devices.device_id(node, buffer)) return std::nullopt;
  return text_from_wide_buffer(buffer);
}

// Step 7: the root hub at or above the parent hub, taking the eighth ancestor unchecked.
Result<os::DeviceNode> find_root_hub(os::UsbDeviceTree& devices, os::DeviceNode node) {
  // The walk starts at the given node, so a parent hub that is itself a root hub is returned at
  // once; a failed parent lookup makes the target unusable.
  for (std::size_t moves = 0; moves < max_root_hub_moves; ++moves) {
    if (const auto id = read_device_id(devices, node); id && upper_ascii(*id).starts_with("USB\\ROOT_HUB")) {
      return node;
    }
    WREN_TRY(node, or_unusable(devices.parent(node)));
  }
  return node;
}

// Step 8: the port number, exactly four bytes and not 0.
std::optional<std::uint32_t> read_port_number(os::UsbDeviceTree& devices, const os::DeviceNode& node) {
  std::array<std::uint8_t, 4> buffer{};
  const auto length = devices.registry_property(node, os::DeviceRegistryProperty::address, buffer);
  // A failed query or any length other than exactly four yields nothing, which the caller turns
  // into unusable.
  if (!length || *length != buffer.size()) return std::nullopt;
  const std::uint32_t port = u32_at(buffer, 0);
  if (port == 0) return std::nullopt;
  return port;
}

// Step 9: the driver key text (possibly empty).
std::optional<std::string> read_driver_key(os::UsbDeviceTree& devices, const os::DeviceNode& node) {
  std::vector<std::uint8_t> buffer(driver_key_buffer_size);
  const auto length = devices.registry_property(node, os::DeviceRegistryProperty::driver, buffer);
  if (!length) return std::nullopt;
  // The reported length is clamped to the buffer, so a larger reported size cannot read past its
  // end.
  return wide_bytes_to_string(std::span(buffer).first(std::min(*length, buffer.size())));
}

// Step 12: a single-configuration, configured, connected non-hub device at address 1 to 127.
bool usable_connection(const ConnectionInformation& connection) {
  // Only bit 0 of the hub flag is tested; address 0 or 128 fails, as does a device with two
  // configurations or an unset current configuration.
  return connection.num_configurations == 1 && connection.current_configuration != 0 &&
         (connection.device_is_hub & 1) == 0 && connection.device_address >= 1 && connection.device_address <= 127 &&
         connection.connection_status == device_connected;
}

}  // namespace

// A failed wide conversion queries with an empty id, and an empty list (first unit 0) yields
// nothing; text_from_wide_buffer stops at the first 0 unit, so only the list's first path is kept.
std::optional<std::string> hub_interface_path(os::UsbDeviceTree& devices, const os::DeviceNode& node) {
  const auto id = read_device_id(devices, node);
  if (!id) return std::nullopt;
  std::vector<char16_t> list(interface_list_buffer_units);
  if (!devices.hub_interface_list(wide_text(*id).value_or(u""), list) || list[0] == u'\0') return std::nullopt;
  return text_from_wide_buffer(list);
}

os::Result<ConnectionInformation> query_connection_info(os::UsbHub& hub, std::uint32_t port) {
  // The port goes in the first four bytes, and the hub fills in its answer in place.
  std::array<std::uint8_t, connection_information_buffer_size> buffer{};
  put_u32(buffer, 0, port);
  const auto length = hub.request(os::HubRequest::connection_information_ex, buffer);
  if (!length) return std::unexpected(length.error());
  // The last field read below sits at bytes 31 to 34, so a reply shorter than 35 bytes cannot hold
  // it.
  if (*length < connection_information_fixed_size) {
    return std::unexpected(os::error_with_text("Incomplete USB connection information"));
  }
  return ConnectionInformation{.num_configurations = buffer[21],
                               .current_configuration = buffer[22],
                               .speed = buffer[23],
                               .device_is_hub = buffer[24],
                               .device_address = u16_at(buffer, 25),
                               .connection_status = u32_at(buffer, 31)};
}

std::optional<std::string> query_port_driver_key(os::UsbHub& hub, std::uint32_t port) {
  std::vector<std::uint8_t> buffer(driver_key_buffer_size);
  put_u32(buffer, 0, port);
  const auto length = hub.request(os::HubRequest::connection_driver_key_name, buffer);
  // The name follows 8 leading bytes of the answer, so a 40-byte reply gives the 32 name bytes at
  // 8 to 39; a reply shorter than 8 bytes or longer than the buffer yields nothing.
  if (!length || *length < 8 || *length > buffer.size()) return std::nullopt;
  return wide_bytes_to_string(std::span(buffer).subspan(8, *length - 8));
}

os::Result<std::size_t> query_config_descriptor(os::UsbHub& hub, std::span<std::uint8_t> request) {
  return hub.request(os::HubRequest::descriptor_from_connection, request);
}

std::optional<std::pair<std::uint8_t, std::uint8_t>> find_cdc_bulk_endpoints(std::span<const std::uint8_t> bytes,
                                                                             std::optional<std::uint8_t> mi) {
  // Descriptors are walked in order, and the latest interface's number, alternate setting and
  // class are kept so that each later endpoint or union is attributed to the interface before it.
  if (bytes.empty()) return std::nullopt;
  std::uint8_t interface_number = 0;
  std::uint8_t alternate = 0;
  std::uint8_t interface_class = 0;
  std::optional<std::uint8_t> data_interface;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> endpoints;

  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t length = bytes[at];
    // Each descriptor starts with its own length: below 2 it would not advance past its type, and
    // past the end it is malformed, so either case rejects the whole set.
    if (length < 2 || length > bytes.size() - at) return std::nullopt;
    const auto descriptor = bytes.subspan(at, length);
    const std::uint8_t type = descriptor[1];
    // In an interface descriptor, bytes 2, 3 and 5 hold its number, alternate setting and class.
    if (type == 4 && length >= 9) {
      interface_number = descriptor[2];
      alternate = descriptor[3];
      interface_class = descriptor[5];
    } else if (type == 5 && length >= 7 && interface_class == 0x0A && alternate == 0 && (descriptor[3] & 3) == 2) {
      // Only bulk endpoints (attribute bits 0 to 1 equal to 2) of a CDC data interface's alternate
      // setting 0 are recorded, each with its interface number.
      endpoints.emplace_back(interface_number, descriptor[2]);
    } else if (type == 0x24 && length == 5 && descriptor[2] == 6 && interface_class == 0x02 && alternate == 0) {
      // In a union descriptor, byte 3 is the controlling interface and byte 4 its data interface.
      // With an MI, only a union in the MI's own interface counts; without one, any union
      // controlling its own interface counts.
      const bool other_function = mi && *mi != interface_number;
      if (!other_function && descriptor[3] == interface_number) {
        if (data_interface) return std::nullopt;  // two unions, and nothing to choose between them
        data_interface = descriptor[4];
      }
    }
    at += length;
  }

  if (!data_interface) return std::nullopt;
  std::vector<std::uint8_t> data_endpoints;
  for (const auto& [number, address] : endpoints) {
    if (number == *data_interface) data_endpoints.push_back(address);
  }
  // The data interface needs exactly two bulk endpoints, one with the IN bit 0x80 and one without:
  // 0x81 and 0x02 give (0x02, 0x81), while 0x81 and 0x82 fail.
  if (data_endpoints.size() != 2 || (data_endpoints[0] & 0x80) == (data_endpoints[1] & 0x80)) return std::nullopt;
  const bool first_is_out = (data_endpoints[0] & 0x80) == 0;
  return first_is_out ? std::pair(data_endpoints[0], data_endpoints[1]) : std::pair(data_endpoints[1], data_endpoints[0]);
}

Result<UsbTarget> resolve_usb_target(os::UsbDeviceTree& devices, std::string_view identity) {
  WREN_TRY(const auto mi, parse_identity(identity));
  WREN_TRY(const std::u16string instance_id, or_unusable(wide_text(identity)));
  WREN_TRY(auto located, or_unusable(devices.locate_node(instance_id)));
  // An interface of a composite device hangs under the USB device.
  WREN_TRY(const auto device, mi ? or_unusable(devices.parent(located)) : Result<os::DeviceNode>(std::move(located)));
  // The USB device's parent is the hub whose port it occupies, and that hub answers the port
  // queries below.
  WREN_TRY(const auto parent_hub, or_unusable(devices.parent(device)));

  WREN_TRY(const auto hub_path, or_unusable(hub_interface_path(devices, parent_hub)));
  // A failed wide conversion of the path passes an empty path to open_hub.
  auto hub = devices.open_hub(wide_text(hub_path).value_or(u""));
  if (!hub) return Failure("Could not query the Windows USB hub. " + hub.error().text);
  // From here on a failure drops `hub`, which closes it.

  WREN_TRY(const auto root_hub, find_root_hub(devices, parent_hub));
  WREN_TRY(auto root_hub_path, or_unusable(hub_interface_path(devices, root_hub)));

  // The device's registry address property is taken as its port number on the parent hub.
  WREN_TRY(const auto port, or_unusable(read_port_number(devices, device)));
  WREN_TRY(auto driver_key, or_unusable(read_driver_key(devices, device)));
  // An empty key could not identify the device on the port, so it is reported as a changed device.
  if (driver_key.empty()) return Failure(std::string(usb_target_changed_text));
  const auto port_key = query_port_driver_key(**hub, port);
  // A hub key that differs, ignoring ASCII case, means another device now sits on that port.
  if (!port_key || !equal_ignoring_ascii_case(*port_key, driver_key)) return Failure(std::string(usb_target_changed_text));

  const auto connection = query_connection_info(**hub, port);
  if (!connection) return Failure("Could not read the USB connection. " + connection.error().text);
  if (!usable_connection(*connection)) return unusable();

  // The buffer holds the 12-byte request followed by room for up to 65535 answer bytes, with the
  // port in its first four bytes.
  std::vector<std::uint8_t> request(descriptor_request_buffer_size);
  put_u32(request, 0, port);
  request[6] = 0x00;  // wValue: configuration descriptor, index 0
  request[7] = 0x02;
  request[10] = 0xFF;  // wLength
  request[11] = 0xFF;
  const auto returned = query_config_descriptor(**hub, request);
  if (!returned) return Failure("Could not read the USB configuration descriptors. " + returned.error().text);
  const std::size_t r = *returned;
  // The answer starts at byte 12 with the configuration descriptor: byte 13 is its type (2), bytes
  // 14 to 15 its total length, which must equal the answer's size, and byte 17 its configuration
  // value, which must be the active one. An r below 21 leaves less than the 9-byte header, and r =
  // 44 needs a total length of 32.
  if (r > descriptor_request_buffer_size || r < 21 || request[13] != 2 || request[17] != connection->current_configuration ||
      u16_at(request, 14) != r - 12) {
    return unusable();
  }
  // Only the answer after the request is parsed, with the MI choosing the union.
  WREN_TRY(const auto endpoints, or_unusable(find_cdc_bulk_endpoints(std::span(request).subspan(12, r - 12), mi)));

  // The open hub moves into the target, so from here on it lives as long as the target does.
  UsbTarget target{.root_hub_path = std::move(root_hub_path),
                   .driver_key = std::move(driver_key),
                   .hub = std::move(*hub),
                   .port = port,
                   .bulk_out = endpoints.first,
                   .bulk_in = endpoints.second,
                   .address = static_cast<std::uint8_t>(connection->device_address)};
  // A last presence check catches a device swapped or unplugged while the descriptors were read.
  if (!usb_target_still_present(target)) return Failure(std::string(usb_target_changed_during_setup_text));
  return target;
}

// Both checks go through the target's own open hub, so a device back at a different address fails
// even when its driver key is unchanged.
bool usb_target_still_present(const UsbTarget& target) {
  const auto connection = query_connection_info(*target.hub, target.port);
  if (!connection || connection->connection_status != device_connected || connection->device_address != target.address) {
    return false;
  }
  const auto key = query_port_driver_key(*target.hub, target.port);
  return key && equal_ignoring_ascii_case(*key, target.driver_key);
}

}  // namespace wren
