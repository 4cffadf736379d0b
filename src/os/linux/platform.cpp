/*
 * Assembles the Platform bundle of system services in two variants that differ only in their port
 * devices, serial ports and device files. Every other member comes from the same make_system_*
 * factories in both.
 */
#include "os/platform.hpp"

#include <utility>

#include "os/linux/serial_device.hpp"
#include "os/linux/sysfs_port_devices.hpp"

namespace wren::os {
namespace {

// Everything but the port model, which is the one piece that differs between the two.
Platform platform_with_ports(std::unique_ptr<PortDevices> port_devices, std::unique_ptr<SerialPorts> serial_ports,
                             std::unique_ptr<DeviceFiles> device_files) {
  // Designated initializers must follow Platform's declaration order, so a new member has to go in
  // its matching place.
  return Platform{
      .files = make_system_files(),
      .random = make_system_random(),
      .port_devices = std::move(port_devices),
      .serial_ports = std::move(serial_ports),
      .device_files = std::move(device_files),
      .config = make_system_config_manager(),
      .drivers = make_system_driver_store(),
      .programs = make_system_programs(),
      .locks = make_system_provisioning_locks(),
      .processes = make_system_processes(),
      .usb_devices = make_system_usb_device_tree(),
      .usbpcap_devices = make_system_usbpcap_devices(),
      .capture_pipes = make_system_capture_pipes(),
  };
}

}  // namespace

Platform make_system_platform() {
  return platform_with_ports(make_system_port_devices(), make_system_serial_ports(), make_system_device_files());
}

Platform make_elevated_platform() {
  // Uses make_sysfs_serial_ports over system_port_device_roots() instead of
  // make_system_serial_ports, together with the elevated port devices and device files.
  return platform_with_ports(make_elevated_port_devices(), make_sysfs_serial_ports(system_port_device_roots()),
                             make_elevated_device_files());
}

}  // namespace wren::os
