// The sysfs attribute readers and the USB identity rules against text that devices control: a tree
// of up to four USB serial converters whose attribute files hold the input's bytes is walked and
// listed. Every tty gets an identity of the platform's forms and a description, and the inventory
// lists only well-formed, distinct names with labels.
#include <fuzzer/FuzzedDataProvider.h>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "os/linux/sysfs_port_devices.hpp"
#include "windows_ports.hpp"
#include "scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch_folder() {
  static const wren::fuzz::ScratchFolder folder("wren-sysfs-fuzz");
  return folder.path();
}

// An attribute file with the next piece of input, or none when the input says so.
void maybe_attribute(FuzzedDataProvider& input, const fs::path& folder, const char* name) {
  if (!input.ConsumeBool()) return;
  std::ofstream(folder / name, std::ios::binary) << input.ConsumeRandomLengthString(80);
}

constexpr std::array<const char*, 9> device_attributes = {
    "idVendor", "idProduct", "serial", "product", "bNumInterfaces", "bDeviceClass", "bDeviceSubClass",
    "bDeviceProtocol", "bNumConfigurations"};
constexpr std::array<const char*, 4> locations = {"1-2", "1-2.1", "1-10", "2-1"};

void add_converter(FuzzedDataProvider& input, const fs::path& sys, std::size_t index) {
  const std::string location = locations[index];
  const fs::path device = sys / "devices/pci0000:00/0000:00:14.0" / ("usb" + location.substr(0, 1)) / location;
  const fs::path interface = device / (location + ":1." + std::to_string(index));
  const std::string tty = "ttyUSB" + std::to_string(index);
  const fs::path port = interface / tty;
  fs::create_directories(port);
  for (const char* name : device_attributes) maybe_attribute(input, device, name);
  maybe_attribute(input, interface, "bInterfaceNumber");
  maybe_attribute(input, interface, "interface");
  maybe_attribute(input, port, "port_number");
  const fs::path entry = sys / "class/tty" / tty;
  fs::create_directories(entry);
  maybe_attribute(input, entry, "type");
  fs::create_directory_symlink(input.ConsumeBool() ? port : interface, entry / "device");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const fs::path root = scratch_folder();
  fs::remove_all(root / "sys");
  fs::remove_all(root / "com-db");
  const fs::path sys = root / "sys";
  fs::create_directories(sys / "class/tty");
  const std::size_t converters = input.ConsumeIntegralInRange<std::size_t>(1, locations.size());
  for (std::size_t i = 0; i < converters; ++i) add_converter(input, sys, i);

  const wren::os::PortDeviceRoots roots{sys.string(), "/dev", (root / "com-db").string()};
  auto ttys = wren::os::walk_sysfs_ttys(roots.sysfs, roots.dev);
  if (!ttys) std::abort();
  for (const auto& tty : *ttys) {
    if (!tty.identity.starts_with("USB\\VID_") && !tty.identity.starts_with("SERIAL\\")) std::abort();
    if (tty.description.empty()) std::abort();
  }

  auto devices = wren::os::make_sysfs_port_devices(roots);
  auto listed = wren::enumerate_com_ports(*devices);
  if (!listed) std::abort();
  std::set<std::string> names;
  for (const auto& device : *listed) {
    if (!device.name.starts_with("COM") || device.label.empty() || device.identity.empty()) std::abort();
    if (!names.insert(device.name).second) std::abort();
  }
  return 0;
}
