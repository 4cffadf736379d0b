#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/linux/sysfs_port_devices.hpp"

namespace wren::testing {

using Attributes = std::vector<std::pair<std::string, std::string>>;

// A sysfs-shaped tree (sys/class/tty, sys/devices), a dev root and a COM name database folder under
// one folder, for the real Linux device model. Attribute files hold their text and a line feed,
// as sysfs writes them.
class FakeSysfsTree {
 public:
  explicit FakeSysfsTree(std::filesystem::path root);

  [[nodiscard]] os::PortDeviceRoots roots() const;
  [[nodiscard]] const std::filesystem::path& dev() const { return dev_; }

  // A device folder at `relative` under sys/devices, with its attribute files.
  std::filesystem::path add_device(std::string_view relative, const Attributes& attributes);
  // A tty of the class; `device` becomes its device link (absent: a tty without a device).
  void add_tty(std::string_view name, const std::optional<std::filesystem::path>& device, const Attributes& attributes = {});
  void remove_tty(std::string_view name);
  // The tty's node in the dev root, a link to `target` (a pseudo-terminal's path).
  void link_node(std::string_view name, const std::filesystem::path& target);

  // A single-interface USB serial converter at USB location `location` (such as "1-2"): device,
  // interface 0 and its usb-serial port, and the tty `tty` on that port.
  void add_usb_serial(std::string_view location, std::string_view vendor, std::string_view product_id,
                      std::optional<std::string> serial, std::string_view product, std::string_view tty);

 private:
  std::filesystem::path root_;
  std::filesystem::path sys_;
  std::filesystem::path dev_;
};

}  // namespace wren::testing
