#pragma once

// The serial device behind a port on Linux: a tty opened without becoming the controlling
// terminal, taken exclusively (an flock, plus TIOCEXCL; a tty whose exclusive flag another opener
// set is busy, also for root, who could pass it), set raw with the line settings through termios2
// (any rate the driver takes), with modem lines and the hang-up-on-close flag left as the driver
// has them.

#include <asm/termbits.h>

#include <expected>
#include <memory>
#include <string>

#include "os/linux/sysfs_port_devices.hpp"
#include "os/serial_port.hpp"

namespace wren::os {

// Opens the tty at `path`. A missing node, a refused access and a port another opener holds are
// `missing_device`; a path that is no tty, or settings the driver refuses, are `other`.
[[nodiscard]] std::expected<std::unique_ptr<SerialPort>, SerialOpenError> open_serial_device(
    const std::string& path, const SerialSettings& settings);

// The ports of the device model under `roots`, found by COM name.
[[nodiscard]] std::unique_ptr<SerialPorts> make_sysfs_serial_ports(PortDeviceRoots roots);

// Puts `settings` into `tio` (as read from the tty): raw both ways, character size, parity, stop
// bits, flow control and speed (a standard code, or BOTHER with the exact rate); HUPCL kept.
// Fails with EINVAL for data bits outside 5 to 8.
[[nodiscard]] Result<void> encode_line_settings(termios2& tio, const SerialSettings& settings);

}  // namespace wren::os
