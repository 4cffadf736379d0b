#pragma once

// The Ports-class device model on Linux: every tty that has a device behind it in sysfs (UARTs that
// really exist, USB serial converters, CDC ACM devices), with an instance id in the platform's
// forms and a COM number: a virtual pair's endpoints carry the numbers the pair registry gave them,
// and real ports the numbers of the user's COM name database (com_name_db.hpp), never one that an
// installed pair holds. The elevated tools keep no database: they name real ports for the one run.
//
// Instance ids:
// - a single-function USB device: USB\VID_xxxx&PID_xxxx\<serial> (the USB location, such as 1-2.3,
//   stands in for a missing or unusable serial number, and for a serial number that a present
//   device of the same vendor and product at an earlier location carries too);
// - an interface of a composite USB device: USB\VID_xxxx&PID_xxxx&MI_nn\<serial or location>&00nn;
// - any other tty: SERIAL\<tty name>;
// - an endpoint of a virtual pair (virtual_pair_registry.hpp): COM0COM\PORT\CNCAn or CNCBn.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/error.hpp"
#include "os/port_devices.hpp"

namespace wren::os {

struct PortDeviceRoots {
  std::string sysfs = "/sys";
  std::string dev = "/dev";
  // The user's COM name database; without one, real ports take the lowest numbers that no pair
  // holds, in walk order, and nothing is stored.
  std::optional<std::string> com_db_folder;
  std::string system = "/";  // the root of the virtual-pair registry (system_paths.hpp)
};

// WRENPORT_SYSTEM_ROOT, WRENPORT_SYSFS_ROOT and WRENPORT_DEV_ROOT with their defaults, and no COM
// name database: the roots of the elevated tools.
[[nodiscard]] PortDeviceRoots system_port_device_roots();
// The same with the user's COM name database folder (default_com_name_db_folder): the roots of the
// user's own program.
[[nodiscard]] PortDeviceRoots port_device_roots_from_environment();

// One serial tty found in sysfs.
struct SysfsTty {
  std::string tty;          // the kernel's name, "ttyUSB0"
  std::string device_node;  // the dev root and the name, "/dev/ttyUSB0"
  std::string identity;
  std::string description;  // the device's own name for itself (when it has one) and the node
  std::string node;         // the sysfs folder of the device the identity names
};

// The serial ttys under `sysfs_root`, in natural order of their names (ttyS2 before ttyS10).
// 8250-style placeholders (type 0) are left out. Fails only when the tty class cannot be read.
[[nodiscard]] Result<std::vector<SysfsTty>> walk_sysfs_ttys(const std::string& sysfs_root, const std::string& dev_root);

struct PresentPort {
  SysfsTty tty;
  std::string port_name;  // "COM" and the number of the identity
};

// The walk with COM numbers assigned (new identities are stored in the database), followed by the
// present endpoints of the installed virtual pairs with the names the registry gave them.
[[nodiscard]] Result<std::vector<PresentPort>> collect_present_ports(const PortDeviceRoots& roots);

[[nodiscard]] std::unique_ptr<PortDevices> make_sysfs_port_devices(PortDeviceRoots roots);

// A numeric sysfs attribute's text (its line feed already gone) in `base`; the leading spaces of
// "%2d"-style attributes are skipped. Nothing when anything else is left over.
[[nodiscard]] std::optional<unsigned> parse_attribute_number(std::string_view text, int base);

}  // namespace wren::os
