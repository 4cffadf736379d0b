#pragma once

#include <memory>

#include "os/capture_pipe.hpp"
#include "os/config_manager.hpp"
#include "os/device_files.hpp"
#include "os/driver_store.hpp"
#include "os/files.hpp"
#include "os/port_devices.hpp"
#include "os/processes.hpp"
#include "os/programs.hpp"
#include "os/provisioning_lock.hpp"
#include "os/random.hpp"
#include "os/serial_port.hpp"
#include "os/usb_devices.hpp"
#include "os/usbpcap_devices.hpp"

namespace wren::os {

// The platform a program runs on: one of each interface, built once at start-up and owned here,
// so the code above reaches the machine only through what it is handed. The window's dialogs
// (`Desktop`) are not part of it: they belong to whoever shows the window. Tests put their fakes in
// place of the pieces they script.
struct Platform {
  std::unique_ptr<Files> files;
  std::unique_ptr<Random> random;
  std::unique_ptr<PortDevices> port_devices;
  std::unique_ptr<SerialPorts> serial_ports;
  std::unique_ptr<DeviceFiles> device_files;
  std::unique_ptr<ConfigManager> config;
  std::unique_ptr<DriverStore> drivers;
  std::unique_ptr<Programs> programs;
  std::unique_ptr<ProvisioningLocks> locks;
  std::unique_ptr<Processes> processes;
  std::unique_ptr<UsbDeviceTree> usb_devices;
  std::unique_ptr<UsbpcapDevices> usbpcap_devices;
  std::unique_ptr<CapturePipes> capture_pipes;
};

// The machine as the user's own program sees it (the `make_system_<concern>()` of each interface).
[[nodiscard]] Platform make_system_platform();
// The same for an elevated tool: its ports are found as `make_elevated_port_devices` finds them,
// so nothing of any user's is read or written.
[[nodiscard]] Platform make_elevated_platform();

}  // namespace wren::os
