#include "os/linux/sysfs_port_devices.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "os/linux/com_name_db.hpp"
#include "os/linux/system_paths.hpp"
#include "os/linux/virtual_pair_registry.hpp"
#include "os/utf8.hpp"

namespace wren::os {

namespace fs = std::filesystem;

namespace {

// A sysfs attribute without its trailing line feed; nothing when it cannot be read.
std::optional<std::string> read_attribute(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

std::optional<unsigned> read_number(const fs::path& path, int base) {
  const auto text = read_attribute(path);
  if (!text) return std::nullopt;
  return parse_attribute_number(*text, base);
}

bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

std::string hex(unsigned value, int digits) {
  static constexpr char digit_chars[] = "0123456789ABCDEF";
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = digit_chars[value & 0xF];
  return out;
}

// A serial number can name the device only when it is printable ASCII and holds neither the
// separator of instance ids nor a comma.
bool usable_serial(std::string_view serial) {
  if (serial.empty()) return false;
  return std::all_of(serial.begin(), serial.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F && c != ',' && c != '\\';
  });
}

// A USB device is composite (one node per interface) when it has several interfaces in its only
// configuration and its class leaves the interfaces to themselves (0, or the interface-association
// class EF/02/01).
bool is_composite(const fs::path& usb_device) {
  const auto interfaces = read_number(usb_device / "bNumInterfaces", 10);
  const auto configurations = read_number(usb_device / "bNumConfigurations", 10);
  const auto device_class = read_number(usb_device / "bDeviceClass", 16);
  if (!interfaces || *interfaces < 2 || configurations != 1u || !device_class) return false;
  if (*device_class == 0) return true;
  return *device_class == 0xEF && read_number(usb_device / "bDeviceSubClass", 16) == 2u &&
         read_number(usb_device / "bDeviceProtocol", 16) == 1u;
}

// What names one port of a USB device. Its identity is built once the whole walk is known, since
// whether the serial number may name the device depends on the other devices present.
struct UsbPort {
  std::string device_folder;          // the USB device's folder: one per physical device
  std::string location;               // the USB location, such as 1-2.3
  std::string vendor_product;         // USB\VID_xxxx&PID_xxxx
  std::string hardware_id;            // the same, with &MI_nn for an interface of a composite device
  std::optional<std::string> serial;  // a serial number that can name the device
  std::string port_suffix;            // &00nn for an interface, &n for a further port of it
  std::optional<std::string> name;    // the device's own string for this port
  std::string node;                   // the sysfs folder of the device the identity names
};

std::string usb_identity(const UsbPort& port) {
  return port.hardware_id + "\\" + port.serial.value_or(port.location) + port.port_suffix;
}

// The USB port of a tty whose device sits on a USB interface, or nothing when there is none.
std::optional<UsbPort> usb_port(const fs::path& device, const fs::path& devices_root) {
  fs::path interface = device;
  while (!path_exists(interface / "bInterfaceNumber")) {
    if (interface == devices_root || !interface.has_parent_path() || interface.parent_path() == interface) return std::nullopt;
    interface = interface.parent_path();
  }
  const fs::path usb_device = interface.parent_path();
  const auto vendor = read_number(usb_device / "idVendor", 16);
  const auto product = read_number(usb_device / "idProduct", 16);
  const auto interface_number = read_number(interface / "bInterfaceNumber", 16);
  if (!vendor || !product || !interface_number) return std::nullopt;

  UsbPort port;
  port.device_folder = usb_device.string();
  port.location = usb_device.filename().string();
  port.vendor_product = "USB\\VID_" + hex(*vendor, 4) + "&PID_" + hex(*product, 4);
  port.hardware_id = port.vendor_product;
  if (auto serial = read_attribute(usb_device / "serial"); serial && usable_serial(*serial)) port.serial = std::move(serial);
  port.name = read_attribute(usb_device / "product");
  port.node = usb_device.string();
  if (is_composite(usb_device)) {
    port.node = interface.string();
    port.hardware_id += "&MI_" + hex(*interface_number, 2);
    port.port_suffix = "&" + hex(*interface_number, 4);
    if (auto interface_name = read_attribute(interface / "interface"); interface_name && !interface_name->empty()) {
      port.name = interface_name;
    }
  }
  // Drivers that serve several ports on one interface number them; each port is its own device.
  if (const auto number = read_number(device / "port_number", 10); number && *number > 0) {
    port.port_suffix += "&" + std::to_string(*number);
    port.node = device.string();
  }
  if (port.name && port.name->empty()) port.name.reset();
  return port;
}

// ttyS2 before ttyS10: the name's text first, then its trailing number.
bool natural_less(const std::string& a, const std::string& b) {
  const auto split = [](const std::string& name) {
    std::size_t digits = name.size();
    while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
    std::string_view number(name.data() + digits, name.size() - digits);
    while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
    return std::tuple(std::string_view(name.data(), digits), number.size(), number, name);
  };
  return split(a) < split(b);
}

// One tty of the class as the walk finds it: a USB port still waits for its identity.
struct FoundTty {
  SysfsTty tty;
  std::optional<UsbPort> usb;
};

// One tty of the class, or nothing when it is no serial port.
std::optional<FoundTty> describe_tty(const fs::path& class_entry, const std::string& dev_root,
                                     const fs::path& devices_root) {
  std::error_code error;
  const fs::path device = fs::canonical(class_entry / "device", error);
  if (error) return std::nullopt;  // no device behind it: a virtual terminal, a pty, the console
  if (read_number(class_entry / "type", 10) == 0u) return std::nullopt;  // a UART placeholder

  FoundTty found;
  found.tty.tty = class_entry.filename().string();
  found.tty.device_node = dev_root + "/" + found.tty.tty;
  found.usb = usb_port(device, devices_root);
  if (found.usb) {
    const auto& name = found.usb->name;
    found.tty.description = name ? *name + " (" + found.tty.device_node + ")" : found.tty.device_node;
    found.tty.node = found.usb->node;
  } else {
    found.tty.identity = "SERIAL\\" + found.tty.tty;
    found.tty.description = found.tty.device_node;
    found.tty.node = device.string();
  }
  return found;
}

// Clones often share a serial number. As the platform does with a number it has already seen on
// another port, the device at the first USB location keeps it and every other present device of
// that vendor and product gives way to its location, which is distinct and stable for its port.
// A serial number that spells another device's location gives way too, or the two would meet.
void give_way_on_shared_serials(std::vector<FoundTty>& found) {
  std::vector<UsbPort*> ports;
  for (auto& tty : found) {
    if (tty.usb) ports.push_back(&*tty.usb);
  }
  std::stable_sort(ports.begin(), ports.end(),
                   [](const UsbPort* a, const UsbPort* b) { return natural_less(a->location, b->location); });
  // (vendor and product, instance text) -> the device that it names
  std::map<std::pair<std::string, std::string>, std::string> owner;
  for (const UsbPort* port : ports) owner.try_emplace({port->vendor_product, port->location}, port->device_folder);
  for (UsbPort* port : ports) {
    if (!port->serial) continue;
    const auto [entry, first] = owner.try_emplace({port->vendor_product, *port->serial}, port->device_folder);
    if (!first && entry->second != port->device_folder) port->serial.reset();
  }
}


class SysfsRegistryKey final : public DeviceRegistryKey {
 public:
  explicit SysfsRegistryKey(std::u16string port_name) : port_name_(std::move(port_name)) {}

  Result<void> read_text_value(std::string_view name, std::span<char16_t> buffer) override {
    if (name != "PortName") return std::unexpected(error_from_errno(ENOENT));
    return copy_text_to_buffer(port_name_, buffer);
  }

 private:
  std::u16string port_name_;
};

class SysfsPortDeviceSet final : public PortDeviceSet {
 public:
  explicit SysfsPortDeviceSet(std::vector<PresentPort> ports) : ports_(std::move(ports)) {}

  Result<bool> enumerate(std::uint32_t index) override { return index < ports_.size(); }

  Result<std::unique_ptr<DeviceRegistryKey>> open_hardware_key(std::uint32_t index) override {
    auto port = at(index);
    if (!port) return std::unexpected(port.error());
    return std::make_unique<SysfsRegistryKey>(utf16_from_utf8((*port)->port_name));
  }

  Result<void> instance_id(std::uint32_t index, std::span<char16_t> buffer) override {
    auto port = at(index);
    if (!port) return std::unexpected(port.error());
    return copy_text_to_buffer(utf16_from_utf8((*port)->tty.identity), buffer);
  }

  Result<void> text_property(std::uint32_t index, DeviceTextProperty property, std::span<char16_t> buffer) override {
    auto port = at(index);
    if (!port) return std::unexpected(port.error());
    std::string text = (*port)->tty.description;
    if (property == DeviceTextProperty::friendly_name) text += " (" + (*port)->port_name + ")";
    return copy_text_to_buffer(utf16_from_utf8(text), buffer);
  }

 private:
  Result<const PresentPort*> at(std::uint32_t index) const {
    if (index >= ports_.size()) return std::unexpected(error_from_errno(EINVAL));
    return &ports_[index];
  }

  std::vector<PresentPort> ports_;
};

class SysfsPortDevices final : public PortDevices {
 public:
  explicit SysfsPortDevices(PortDeviceRoots roots) : roots_(std::move(roots)) {}

  Result<std::unique_ptr<PortDeviceSet>> open_present_ports() override {
    auto ports = collect_present_ports(roots_);
    if (!ports) return std::unexpected(ports.error());
    return std::make_unique<SysfsPortDeviceSet>(std::move(*ports));
  }

 private:
  PortDeviceRoots roots_;
};

std::string environment_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? std::string(value) : std::move(fallback);
}

}  // namespace


Result<std::vector<SysfsTty>> walk_sysfs_ttys(const std::string& sysfs_root, const std::string& dev_root) {
  const fs::path class_folder = fs::path(sysfs_root) / "class" / "tty";
  std::error_code error;
  fs::directory_iterator entries(class_folder, error);
  if (error) return std::unexpected(error_from_errno(error.value()));
  std::vector<fs::path> names;
  for (const auto& entry : entries) names.push_back(entry.path());
  std::sort(names.begin(), names.end(),
            [](const fs::path& a, const fs::path& b) { return natural_less(a.filename().string(), b.filename().string()); });

  std::error_code root_error;
  fs::path devices_root = fs::canonical(fs::path(sysfs_root) / "devices", root_error);
  if (root_error) devices_root = fs::path(sysfs_root) / "devices";
  std::vector<FoundTty> found;
  for (const auto& name : names) {
    if (auto tty = describe_tty(name, dev_root, devices_root)) found.push_back(std::move(*tty));
  }
  give_way_on_shared_serials(found);
  std::vector<SysfsTty> ttys;
  for (auto& tty : found) {
    if (tty.usb) tty.tty.identity = usb_identity(*tty.usb);
    ttys.push_back(std::move(tty.tty));
  }
  return ttys;
}

Result<std::vector<PresentPort>> collect_present_ports(const PortDeviceRoots& roots) {
  const VirtualPairRegistry registry(roots.system);
  // Read once, so one list never shows a pair's number twice.
  auto pairs = registry.pairs();
  if (!pairs) return std::unexpected(pairs.error());
  std::set<std::uint32_t> held_by_pairs;
  for (const auto& pair : *pairs) {
    for (const PairSide side : {PairSide::a, PairSide::b}) {
      if (const auto number = com_number(pair.port(side))) held_by_pairs.insert(*number);
    }
  }
  auto ttys = walk_sysfs_ttys(roots.sysfs, roots.dev);
  if (!ttys) return std::unexpected(ttys.error());
  std::vector<std::string> identities;
  for (const auto& tty : *ttys) identities.push_back(tty.identity);
  auto numbers = roots.com_db_folder ? ComNameDb(*roots.com_db_folder).assign_numbers(identities, held_by_pairs)
                                     : Result<std::vector<std::uint32_t>>(numbers_for_this_run(identities.size(), held_by_pairs));
  if (!numbers) return std::unexpected(numbers.error());
  std::vector<PresentPort> ports;
  for (std::size_t i = 0; i < ttys->size(); ++i) {
    ports.push_back(PresentPort{std::move((*ttys)[i]), "COM" + std::to_string((*numbers)[i])});
  }
  for (const auto& pair : *pairs) {
    if (!pair.served) continue;
    for (const PairSide side : {PairSide::a, PairSide::b}) {
      const std::string& link = pair.link(side);
      const std::string name = link.substr(link.find_last_of('/') + 1);
      // A virtual endpoint has no device folder in sysfs.
      ports.push_back(PresentPort{SysfsTty{name, link, endpoint_instance_id(pair.number, side), link, std::string()}, pair.port(side)});
    }
  }
  return ports;
}

PortDeviceRoots system_port_device_roots() {
  return PortDeviceRoots{environment_or("WRENPORT_SYSFS_ROOT", "/sys"), environment_or("WRENPORT_DEV_ROOT", "/dev"),
                         std::nullopt, system_root_from_environment()};
}

PortDeviceRoots port_device_roots_from_environment() {
  PortDeviceRoots roots = system_port_device_roots();
  roots.com_db_folder = default_com_name_db_folder();
  return roots;
}

std::unique_ptr<PortDevices> make_sysfs_port_devices(PortDeviceRoots roots) {
  return std::make_unique<SysfsPortDevices>(std::move(roots));
}

std::unique_ptr<PortDevices> make_system_port_devices() {
  return make_sysfs_port_devices(port_device_roots_from_environment());
}

std::unique_ptr<PortDevices> make_elevated_port_devices() { return make_sysfs_port_devices(system_port_device_roots()); }

std::optional<unsigned> parse_attribute_number(std::string_view text, int base) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  unsigned value = 0;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (status != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace wren::os
