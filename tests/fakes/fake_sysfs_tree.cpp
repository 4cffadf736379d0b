/*
 * Builds a sysfs-shaped folder tree on the real filesystem for the Linux port device code to read.
 * The constructor creates the sys/class/tty, sys/devices and dev folders that roots() points at.
 * The add methods then place device folders with attribute files, and tty entries whose device
 * symlinks point into sys/devices.
 */
#include "fakes/fake_sysfs_tree.hpp"

#include "support/test_support.hpp"

namespace wren::testing {

namespace fs = std::filesystem;

FakeSysfsTree::FakeSysfsTree(fs::path root) : root_(std::move(root)), sys_(root_ / "sys"), dev_(root_ / "dev") {
  fs::create_directories(sys_ / "class" / "tty");
  fs::create_directories(sys_ / "devices");
  fs::create_directories(dev_);
}

os::PortDeviceRoots FakeSysfsTree::roots() const {
  // The COM database and system roots are only named here; the constructor creates neither folder.
  return os::PortDeviceRoots{sys_.string(), dev_.string(), (root_ / "com-db").string(), (root_ / "system").string()};
}

fs::path FakeSysfsTree::add_device(std::string_view relative, const Attributes& attributes) {
  const fs::path folder = sys_ / "devices" / relative;
  fs::create_directories(folder);
  for (const auto& [name, value] : attributes) write_file(folder / name, value + "\n");
  return folder;
}

void FakeSysfsTree::add_tty(std::string_view name, const std::optional<fs::path>& device, const Attributes& attributes) {
  const fs::path entry = sys_ / "class" / "tty" / name;
  fs::create_directories(entry);
  for (const auto& [attribute, value] : attributes) write_file(entry / attribute, value + "\n");
  // The link target is used as given, so the absolute folder from add_device yields an absolute
  // link.
  if (device) fs::create_directory_symlink(*device, entry / "device");
}

void FakeSysfsTree::remove_tty(std::string_view name) { fs::remove_all(sys_ / "class" / "tty" / name); }

void FakeSysfsTree::link_node(std::string_view name, const fs::path& target) {
  // Removing first lets a name be relinked; fs::remove just returns false when nothing is there.
  fs::remove(dev_ / name);
  fs::create_symlink(target, dev_ / name);
}

void FakeSysfsTree::add_usb_serial(std::string_view location, std::string_view vendor, std::string_view product_id,
                                   std::optional<std::string> serial, std::string_view product, std::string_view tty) {
  // Every converter sits under the same fixed controller path in usb1, whatever bus `location`
  // names: location 1-2 with tty ttyUSB0 gives the port folder .../usb1/1-2/1-2:1.0/ttyUSB0.
  const std::string device_path = "pci0000:00/0000:00:14.0/usb1/" + std::string(location);
  Attributes device{{"idVendor", std::string(vendor)},  {"idProduct", std::string(product_id)},
                    {"product", std::string(product)},  {"bNumInterfaces", " 1"},
                    {"bDeviceClass", "00"},             {"bNumConfigurations", "1"}};
  if (serial) device.emplace_back("serial", *serial);
  add_device(device_path, device);
  const std::string interface_path = device_path + "/" + std::string(location) + ":1.0";
  add_device(interface_path, {{"bInterfaceNumber", "00"}, {"bInterfaceClass", "ff"}});
  const fs::path port = add_device(interface_path + "/" + std::string(tty), {{"port_number", "0"}});
  add_tty(tty, port);
}

}  // namespace wren::testing
