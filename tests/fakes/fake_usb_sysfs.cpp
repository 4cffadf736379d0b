/*
 * Lays out USB devices inside a FakeSysfsTree as nested devpath folders. folder() turns a devpath
 * such as 1-2.3 into nested folders under a root hub under one host controller. add_device writes
 * a device's attribute files and a descriptors file. The interface and tty helpers add interface
 * folders and tty entries below a device. ConfigurationDescriptor assembles one configuration's
 * descriptor bytes piece by piece, and add_device appends those bytes after an 18-byte device
 * descriptor.
 */
#include "fakes/fake_usb_sysfs.hpp"

#include <cstdio>

#include "support/test_support.hpp"

namespace wren::testing {

namespace fs = std::filesystem;

namespace {

const std::string host_controller = "pci0000:00/0000:00:14.0";

// Masks to the low byte and prints two lowercase hex digits: 9 gives "09", 0xEF gives "ef".
std::string hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02x", value & 0xFF);
  return text;
}

// The bus is the text before the first dash: "1-2.3" gives "1"; a location with no dash comes back
// whole.
std::string bus_of(std::string_view location) { return std::string(location.substr(0, location.find('-'))); }

// The 18-byte device descriptor has bcdUSB 2.00 and max packet 64. Vendor and product are parsed
// from hex text and stored low byte first, so "0403" becomes 03 04. String indexes are 1 and 2,
// plus 3 for the serial only when one is set, and the last byte is the configuration count.
Bytes device_descriptor(const UsbDeviceFixture& fixture) {
  const auto vendor = static_cast<unsigned>(std::stoul(fixture.vendor, nullptr, 16));
  const auto product = static_cast<unsigned>(std::stoul(fixture.product_id, nullptr, 16));
  return Bytes{18, 1, 0x00, 0x02, fixture.device_class, fixture.device_subclass, fixture.device_protocol, 64,
               static_cast<std::uint8_t>(vendor), static_cast<std::uint8_t>(vendor >> 8),
               static_cast<std::uint8_t>(product), static_cast<std::uint8_t>(product >> 8), 0x00, 0x01, 1, 2,
               static_cast<std::uint8_t>(fixture.serial ? 3 : 0), static_cast<std::uint8_t>(fixture.configurations.size())};
}

// Each byte goes into one char, zero bytes included, since the length comes from the vector.
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

ConfigurationDescriptor::ConfigurationDescriptor(std::uint8_t value) : value_(value) {}

ConfigurationDescriptor& ConfigurationDescriptor::interface(std::uint8_t number, std::uint8_t alternate,
                                                            std::uint8_t interface_class) {
  // A 9-byte interface descriptor that always claims two endpoints, whatever endpoints follow it;
  // subclass, protocol and string index are 0.
  return raw({9, 4, number, alternate, 2, interface_class, 0, 0, 0});
}

ConfigurationDescriptor& ConfigurationDescriptor::endpoint(std::uint8_t address, std::uint8_t attributes) {
  // A 7-byte endpoint descriptor with max packet 64 and interval 0.
  return raw({7, 5, address, attributes, 64, 0, 0});
}

ConfigurationDescriptor& ConfigurationDescriptor::cdc_union(std::uint8_t control, std::uint8_t data) {
  // A 5-byte class-specific interface descriptor (type 0x24) with subtype 6, naming the control
  // and data interfaces.
  return raw({5, 0x24, 6, control, data});
}

ConfigurationDescriptor& ConfigurationDescriptor::raw(const Bytes& descriptor) {
  body_.insert(body_.end(), descriptor.begin(), descriptor.end());
  return *this;
}

ConfigurationDescriptor& ConfigurationDescriptor::acm_function(std::uint8_t control, std::uint8_t bulk_out,
                                                               std::uint8_t bulk_in) {
  // The notification endpoint is an IN address one above bulk_in: with bulk_in 0x83 it is 0x80 |
  // 0x84 = 0x84.
  return interface(control, 0, 0x02)
      .raw({5, 0x24, 0, 0x10, 0x01})  // header
      .cdc_union(control, static_cast<std::uint8_t>(control + 1))
      .endpoint(static_cast<std::uint8_t>(0x80 | (bulk_in + 1)), 3)  // notification, interrupt
      .interface(static_cast<std::uint8_t>(control + 1), 0, 0x0A)
      .endpoint(bulk_out)
      .endpoint(bulk_in);
}

ConfigurationDescriptor& ConfigurationDescriptor::total_length(std::uint16_t length) {
  total_length_ = length;
  return *this;
}

Bytes ConfigurationDescriptor::bytes() const {
  // By default this is the 9-byte header plus the body: an acm_function body is 9+5+5+7+9+7+7 = 49
  // bytes, giving 58. A value set by total_length is used even when it disagrees with the bytes.
  const auto total = total_length_.value_or(static_cast<std::uint16_t>(9 + body_.size()));
  std::uint8_t interfaces = 0;
  // Steps through the body by each descriptor's length byte. It stops at a length below 2 or at
  // one that runs past the end. It counts only interface descriptors with alternate setting 0, so
  // alternates of one interface count once.
  for (std::size_t at = 0; at + 1 < body_.size() && body_[at] >= 2 && at + body_[at] <= body_.size(); at += body_[at]) {
    if (body_[at + 1] == 4 && body_[at] >= 4 && body_[at + 3] == 0) ++interfaces;
  }
  // The header takes bNumInterfaces from that count, then the configuration value, attributes 0x80
  // and max power 50 in 2 mA units.
  Bytes out{9, 2, static_cast<std::uint8_t>(total), static_cast<std::uint8_t>(total >> 8), interfaces, value_, 0, 0x80, 50};
  out.insert(out.end(), body_.begin(), body_.end());
  return out;
}

// A recursive lookup. "usbN" sits under the host controller, a name without a dot under its bus's
// root hub, and a dotted name under the part before its last dot. So "1-2.3" becomes
// .../usb1/1-2/1-2.3.
fs::path FakeUsbSysfs::folder(std::string_view location) const {
  const std::string name(location);
  const auto dot = name.find_last_of('.');
  if (name.starts_with("usb")) return tree_.roots().sysfs + "/devices/" + host_controller + "/" + name;
  const fs::path parent = dot == std::string::npos ? folder("usb" + bus_of(name)) : folder(name.substr(0, dot));
  return parent / name;
}

// Besides the hub folder, sys/bus/usb/devices gets a link named after the hub that points at its
// folder.
fs::path FakeUsbSysfs::add_root_hub(unsigned bus, unsigned ports) {
  UsbDeviceFixture fixture;
  fixture.location = "usb" + std::to_string(bus);
  fixture.devnum = 1;
  fixture.vendor = "1d6b";
  fixture.product_id = "0002";
  fixture.device_class = 0x09;
  fixture.configurations = {ConfigurationDescriptor().interface(0, 0, 0x09).endpoint(0x81, 3).bytes()};
  fixture.max_children = ports;
  const fs::path hub = add_device(fixture);
  const fs::path links = fs::path(tree_.roots().sysfs) / "bus" / "usb" / "devices";
  fs::create_directories(links);
  fs::create_directory_symlink(hub, links / fixture.location);
  return hub;
}

fs::path FakeUsbSysfs::add_device(const UsbDeviceFixture& fixture) {
  // The tree's add_device takes a path relative to sys/devices, so the full folder is made
  // relative again.
  const fs::path relative = fs::relative(folder(fixture.location), fs::path(tree_.roots().sysfs) / "devices");
  // A root hub's bus is the text after "usb"; any other device takes it from its location.
  const std::string bus = fixture.location.starts_with("usb") ? fixture.location.substr(3) : bus_of(fixture.location);
  // An unconfigured device gets an empty bConfigurationValue, written as a bare line feed;
  // bNumInterfaces is written with a leading space.
  Attributes attributes{{"busnum", bus},
                        {"devnum", std::to_string(fixture.devnum)},
                        {"idVendor", fixture.vendor},
                        {"idProduct", fixture.product_id},
                        {"product", "Device " + fixture.location},
                        {"bDeviceClass", hex2(fixture.device_class)},
                        {"bDeviceSubClass", hex2(fixture.device_subclass)},
                        {"bDeviceProtocol", hex2(fixture.device_protocol)},
                        {"bNumConfigurations", std::to_string(fixture.configurations.size())},
                        {"bNumInterfaces", " " + std::to_string(fixture.interfaces)},
                        {"bConfigurationValue", fixture.active_configuration ? std::to_string(*fixture.active_configuration) : ""},
                        {"speed", "12"}};
  if (fixture.serial) attributes.emplace_back("serial", *fixture.serial);
  if (fixture.max_children > 0) attributes.emplace_back("maxchild", std::to_string(fixture.max_children));
  const fs::path device = tree_.add_device(relative.string(), attributes);
  Bytes raw = device_descriptor(fixture);
  for (const auto& configuration : fixture.configurations) raw.insert(raw.end(), configuration.begin(), configuration.end());
  // The descriptors file holds the device descriptor followed by each configuration's bytes, in
  // order.
  write_file(device / "descriptors", text_of(raw));
  return device;
}

fs::path FakeUsbSysfs::add_hub(std::string_view location, unsigned devnum, unsigned ports) {
  UsbDeviceFixture fixture;
  fixture.location = std::string(location);
  fixture.devnum = devnum;
  fixture.vendor = "05e3";
  fixture.product_id = "0608";
  fixture.device_class = 0x09;
  fixture.configurations = {ConfigurationDescriptor().interface(0, 0, 0x09).endpoint(0x81, 3).bytes()};
  fixture.max_children = ports;
  return add_device(fixture);
}

fs::path FakeUsbSysfs::add_interface(std::string_view location, std::uint8_t number, std::uint8_t interface_class) {
  // Interface folders are named location:1.number, so they always use configuration 1, whatever
  // active_configuration says; interface 0 of 1-2 is 1-2:1.0.
  const fs::path interface = folder(location) / (std::string(location) + ":1." + std::to_string(number));
  fs::create_directories(interface);
  write_file(interface / "bInterfaceNumber", hex2(number) + "\n");
  write_file(interface / "bInterfaceClass", hex2(interface_class) + "\n");
  write_file(interface / "bAlternateSetting", " 0\n");
  return interface;
}

void FakeUsbSysfs::add_acm_tty(std::string_view location, std::uint8_t number, std::string_view tty) {
  const fs::path interface = add_interface(location, number, 0x02);
  // The ACM interface holds a tty/<name> folder, and the class entry links to the interface
  // itself.
  fs::create_directories(interface / "tty" / tty);
  tree_.add_tty(tty, interface);
}

void FakeUsbSysfs::add_usb_serial_tty(std::string_view location, std::string_view tty) {
  // For usb-serial, the tty's folder under interface 0 is the port, and it carries port_number.
  const fs::path port = add_interface(location, 0, 0xFF) / tty;
  fs::create_directories(port);
  write_file(port / "port_number", "0\n");
  tree_.add_tty(tty, port);
}

void FakeUsbSysfs::remove_device(std::string_view location) { fs::remove_all(folder(location)); }

void FakeUsbSysfs::set_devnum(std::string_view location, unsigned devnum) {
  // Only the devnum file changes; the folder and descriptors stay as they were.
  write_file(folder(location) / "devnum", std::to_string(devnum) + "\n");
}

UsbDeviceFixture FakeUsbSysfs::ftdi_style(std::string location, unsigned devnum) {
  UsbDeviceFixture fixture;
  fixture.location = std::move(location);
  fixture.devnum = devnum;
  fixture.vendor = "0403";
  fixture.product_id = "6001";
  fixture.serial = "A1B2C3";
  fixture.configurations = {ConfigurationDescriptor().interface(0, 0, 0xFF).endpoint(0x81).endpoint(0x02).bytes()};
  return fixture;
}

// With interface_association the device class is 0xEF/0x02/0x01; otherwise the device declares
// class 0x02. Either way bNumInterfaces is 2, and the one ACM function uses OUT 0x04 and IN 0x83.
UsbDeviceFixture FakeUsbSysfs::cdc_acm(std::string location, unsigned devnum, bool interface_association) {
  UsbDeviceFixture fixture;
  fixture.location = std::move(location);
  fixture.devnum = devnum;
  fixture.serial = "7533";
  fixture.interfaces = 2;
  if (interface_association) {
    fixture.device_class = 0xEF;
    fixture.device_subclass = 0x02;
    fixture.device_protocol = 0x01;
  } else {
    fixture.device_class = 0x02;
  }
  fixture.configurations = {ConfigurationDescriptor().acm_function(0, 0x04, 0x83).bytes()};
  return fixture;
}

}  // namespace wren::testing
