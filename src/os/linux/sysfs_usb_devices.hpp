#pragma once

// The USB device tree on Linux, read from sysfs. Nodes are the folders under sys/devices: USB
// devices (`B-devpath`, root hubs `usbB`), their interfaces (`B-devpath:C.I`) and everything above.
//
// Instance ids: a node that a serial port's identity names (see `walk_sysfs_ttys`) has that
// identity; a root hub has "USB\ROOT_HUB\" and its folder below sys/devices; any other node has
// "SYSFS\" and its folder below sys/devices. A hub's one interface path is its sysfs folder.
//
// Registry properties: the address of a USB device is the last number of its devpath (its port on
// the parent hub); its driver key is its name, "#" and its device number, so a device plugged in
// again (which gets a new device number) has a new key. An interface has the key of its name and
// its device's number.
//
// An open hub is its sysfs folder; the hub requests read the child device on the port asked for:
// its `descriptors` file (device descriptor, then the raw descriptors of every configuration),
// `bConfigurationValue`, `bDeviceClass`, `devnum` and `speed`.

#include <memory>
#include <string>
#include <string_view>

#include "os/error.hpp"
#include "os/usb_devices.hpp"

namespace wren::os {

// The tree under `sysfs_root`; the serial ports' identities come from its tty class, their nodes
// named as under `dev_root`.
[[nodiscard]] std::unique_ptr<UsbDeviceTree> make_sysfs_usb_device_tree(std::string sysfs_root, std::string dev_root);

// The hub interface path of the root hub of bus `bus` (its sysfs folder), as the tree reports it.
[[nodiscard]] Result<std::string> root_hub_interface_path(const std::string& sysfs_root, unsigned bus);

}  // namespace wren::os
