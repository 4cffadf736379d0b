#pragma once

// The capture driver's control devices on Linux, made from usbmon: control device "USBPcapN"
// exists for each bus N (from 1) whose node `usbmonN` is present in the dev root; its hub link is
// the root hub of bus N as the sysfs device tree reports it. A capture open reads the node with
// plain read(2) and takes an exclusive flock on it, so a second capture is refused (`busy`) while
// the first holds it; a node the process may not read is `access_denied`. The node may be the
// kernel's character device or a FIFO or regular file of recorded events: the ring-size ioctl is
// used only where the node accepts it. The buffer size is held to the ring sizes usbmon allows.

#include <memory>
#include <string>

#include "os/usbpcap_devices.hpp"

namespace wren::os {

[[nodiscard]] std::unique_ptr<UsbpcapDevices> make_usbmon_capture_devices(std::string sysfs_root, std::string dev_root);

}  // namespace wren::os
