/*
 * Walks the present Ports-class device set afresh on each call and turns each usable device into a
 * Device of name, label and instance identity. enumerate_com_ports drives the walk, asking for
 * index after index until the set reports none left. A device whose name is unreadable or not a
 * COM port name is skipped before anything else is read. Names are counted as they are found, so
 * after the walk every name seen more than once can be dropped. The survivors are then stably
 * sorted by their numeric port number. The helpers in the anonymous namespace share only the set
 * and index they are handed.
 */
#include "windows_ports.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "base/text.hpp"

namespace wren {

namespace {

// The device's "PortName" from its hardware key (closed right after the read), upper-cased;
// nothing when the key or value is missing or the name is not a COM port name.
std::optional<std::string> read_port_name(os::PortDeviceSet& set, std::uint32_t index) {
  // Zero-initialised, so every unit the read leaves untouched is a NUL.
  std::array<char16_t, port_name_buffer_units> buffer{};
  {
    auto key = set.open_hardware_key(index);
    if (!key) return std::nullopt;
    // A missing value and a failed read are treated alike: the device gets no name and the caller
    // skips it.
    if (!(*key)->read_text_value("PortName", buffer)) return std::nullopt;
  }  // the key is closed right after the read
  std::string name = text_from_wide_buffer(buffer);
  // Only ASCII a to z is raised, so "com3" becomes "COM3" before the name check and before it
  // serves as the duplicate-count key; other bytes stay as they are.
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (!is_com_port_name(name)) return std::nullopt;
  return name;
}

// The device's instance identity; an empty one counts as missing, so every Device the walk keeps
// has a non-empty identity.
std::optional<std::string> read_identity(os::PortDeviceSet& set, std::uint32_t index) {
  std::array<char16_t, instance_id_buffer_units> buffer{};
  if (!set.instance_id(index, buffer)) return std::nullopt;
  std::string identity = text_from_wide_buffer(buffer);
  if (identity.empty()) return std::nullopt;
  return identity;
}

// The friendly name, else the device description, else "Serial port"; without one trailing
// " (NAME)".
std::string device_label(os::PortDeviceSet& set, std::uint32_t index, const std::string& name) {
  // Each source counts only when read_device_text_property answers non-empty text, so an empty
  // friendly name falls through to the description.
  std::string label = read_device_text_property(set, index, os::DeviceTextProperty::friendly_name)
                          .or_else([&] { return read_device_text_property(set, index, os::DeviceTextProperty::device_description); })
                          .value_or("Serial port");
  // Example: name COM42 with friendly name "Bench (COM42)" gives "Bench"; "Bench (COM4)" or
  // "(COM42) Bench" stays whole.
  const std::string suffix = " (" + name + ")";
  if (label.ends_with(suffix)) label.resize(label.size() - suffix.size());
  return label;
}

// Reads the characters after the first three as decimal digits, saturating: "COM7" gives 7. Every
// name reaching this has passed is_com_port_name in read_port_name.
std::uint32_t port_number_key(const std::string& name) {
  constexpr std::uint64_t max_key = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t key = 0;
  for (char c : std::string_view(name).substr(3)) {
    key = key * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, the 64-bit key cannot overflow first: at most 4294967295 * 10 + 9
    // before the check.
    if (key > max_key) return static_cast<std::uint32_t>(max_key);
  }
  return static_cast<std::uint32_t>(key);
}

}  // namespace

std::optional<std::string> read_device_text_property(os::PortDeviceSet& set, std::uint32_t index,
                                                     os::DeviceTextProperty property) {
  std::array<char16_t, text_property_buffer_units> buffer{};
  // A false answer, for an absent property or one too large for the buffer, gives nothing.
  if (!set.text_property(index, property, buffer)) return std::nullopt;
  std::string text = text_from_wide_buffer(buffer);
  if (text.empty()) return std::nullopt;
  return text;
}

// A name missing from counts is removed as well, so only devices counted exactly once survive.
void retain_unique_port_names(std::vector<Device>& devices, const PortNameCounts& counts) {
  std::erase_if(devices, [&](const Device& device) {
    const auto found = counts.find(device.name);
    return found == counts.end() || found->second != 1;
  });
}

bool port_number_is_less(const Device& a, const Device& b) { return port_number_key(a.name) < port_number_key(b.name); }

Result<std::vector<Device>> enumerate_com_ports(os::PortDevices& devices) {
  auto set = devices.open_present_ports();
  // Failing to open the set fails the whole call; there is no partial list.
  if (!set) return std::unexpected("Windows could not list serial ports. " + set.error().text);

  std::vector<Device> found;
  PortNameCounts counts;
  // No bound of its own: the loop ends when enumerate answers false, or returns on an enumeration
  // error and drops the ports already found.
  for (std::uint32_t index = 0;; ++index) {
    auto exists = (*set)->enumerate(index);
    if (!exists) return std::unexpected("Could not read the Windows serial port inventory. " + exists.error().text);
    if (!*exists) break;

    auto name = read_port_name(**set, index);
    if (!name) continue;
    // Counted before the identity is read: a device skipped for its identity still makes its name
    // a duplicate.
    ++counts[*name];
    auto identity = read_identity(**set, index);
    if (!identity) continue;
    std::string label = device_label(**set, index, *name);
    found.push_back(Device{std::move(*name), std::move(label), std::move(*identity)});
  }

  retain_unique_port_names(found, counts);
  // stable_sort keeps the walk order among equal keys, such as two names whose numbers both
  // saturate.
  if (found.size() > 1) std::stable_sort(found.begin(), found.end(), port_number_is_less);
  return found;
}

}  // namespace wren
