#pragma once

// USB device trees inside a `FakeSysfsTree`: root hubs, hubs and devices nested by their devpath
// (`usb1/1-2/1-2.3`), their interfaces, the serial ttys on them, and the raw descriptors the kernel
// keeps, built from small descriptor pieces so a test states exactly the bytes it means.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_sysfs_tree.hpp"

namespace wren::testing {

using Bytes = std::vector<std::uint8_t>;

// One configuration's descriptors, in the order added; `bytes` sets wTotalLength to their length
// unless `total_length` says otherwise.
class ConfigurationDescriptor {
 public:
  explicit ConfigurationDescriptor(std::uint8_t value = 1);

  ConfigurationDescriptor& interface(std::uint8_t number, std::uint8_t alternate, std::uint8_t interface_class);
  ConfigurationDescriptor& endpoint(std::uint8_t address, std::uint8_t attributes = 2);  // bulk by default
  ConfigurationDescriptor& cdc_union(std::uint8_t control, std::uint8_t data);
  ConfigurationDescriptor& raw(const Bytes& descriptor);
  // A CDC ACM function: communication interface `control` with its union, then data interface
  // `control + 1` with a bulk OUT and a bulk IN endpoint.
  ConfigurationDescriptor& acm_function(std::uint8_t control, std::uint8_t bulk_out, std::uint8_t bulk_in);
  ConfigurationDescriptor& total_length(std::uint16_t length);

  [[nodiscard]] Bytes bytes() const;

 private:
  Bytes body_;
  std::uint8_t value_;
  std::optional<std::uint16_t> total_length_;
};

struct UsbDeviceFixture {
  std::string location;  // devpath with its bus, "1-2" or "1-2.3"; its parent must exist
  unsigned devnum = 2;
  std::string vendor = "2341";
  std::string product_id = "0043";
  std::optional<std::string> serial;
  std::uint8_t device_class = 0x00;
  std::uint8_t device_subclass = 0x00;
  std::uint8_t device_protocol = 0x00;
  std::uint8_t interfaces = 1;                       // bNumInterfaces
  std::optional<unsigned> active_configuration = 1;  // nothing: not configured
  std::vector<Bytes> configurations;                 // their count is bNumConfigurations
  unsigned max_children = 0;                         // the ports of a hub
};

// A USB tree in `tree`: root hubs under one host controller, devices nested under them.
class FakeUsbSysfs {
 public:
  explicit FakeUsbSysfs(FakeSysfsTree& tree) : tree_(tree) {}

  // Root hub `usbN` with `ports` ports, and its bus link.
  std::filesystem::path add_root_hub(unsigned bus, unsigned ports = 4);
  std::filesystem::path add_device(const UsbDeviceFixture& fixture);
  // A hub with `ports` ports at `location`.
  std::filesystem::path add_hub(std::string_view location, unsigned devnum, unsigned ports = 4);
  // Interface `number` of the active configuration of the device at `location`.
  std::filesystem::path add_interface(std::string_view location, std::uint8_t number, std::uint8_t interface_class);
  // A CDC ACM tty on interface `number`: the tty's device is the interface.
  void add_acm_tty(std::string_view location, std::uint8_t number, std::string_view tty);
  // A usb-serial tty on interface 0: the tty's device is a port folder under the interface.
  void add_usb_serial_tty(std::string_view location, std::string_view tty);

  // Unplugs the device (its folder and everything under it).
  void remove_device(std::string_view location);
  // Gives the device a new device number, as plugging it in again would.
  void set_devnum(std::string_view location, unsigned devnum);

  [[nodiscard]] std::filesystem::path folder(std::string_view location) const;

  // The common shapes: an FTDI-style converter (vendor class interface, two bulk endpoints), and a
  // CDC ACM device with one function whose communication interface is 0.
  [[nodiscard]] static UsbDeviceFixture ftdi_style(std::string location, unsigned devnum);
  [[nodiscard]] static UsbDeviceFixture cdc_acm(std::string location, unsigned devnum, bool interface_association);

 private:
  FakeSysfsTree& tree_;
};

}  // namespace wren::testing
