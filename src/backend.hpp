#pragma once

#include <expected>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "base/task_runtime.hpp"
#include "lib/dispatch.hpp"
#include "os/capture_pipe.hpp"
#include "os/config_manager.hpp"
#include "os/desktop.hpp"
#include "os/device_files.hpp"
#include "os/driver_store.hpp"
#include "os/files.hpp"
#include "os/port_devices.hpp"
#include "os/programs.hpp"
#include "os/processes.hpp"
#include "os/random.hpp"
#include "os/serial_port.hpp"
#include "os/usb_devices.hpp"
#include "os/usbpcap_devices.hpp"
#include "capture/monitor_start.hpp"
#include "serial/session_state.hpp"

namespace wren {

// What a running program holds: the platform of this machine, the one managed `SerialState`, the
// asynchronous run time, and the command table wired to the real work. Built once at start-up;
// the window's shell (or the headless driver) hands every call to `command_context()`.
// Destroying it ends the live session as `disconnect_serial` ends it, then stops the run time
// (tasks not yet started are cancelled, running ones are waited for) and then the state, which
// ends a session started meanwhile.
class Backend {
 public:
  // `desktop` is the caller's: the window's dialogs, or a headless stand-in.
  [[nodiscard]] static Result<std::unique_ptr<Backend>> create(os::Desktop& desktop);

  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  ~Backend();

  [[nodiscard]] CommandContext& command_context() { return *commands_; }
  [[nodiscard]] SerialState& state() { return state_; }

 private:
  Backend(os::Desktop& desktop, std::unique_ptr<os::Files> files, std::unique_ptr<os::Random> random,
          std::unique_ptr<os::PortDevices> port_devices, std::unique_ptr<os::SerialPorts> serial_ports,
          std::unique_ptr<os::Processes> processes, std::unique_ptr<os::UsbDeviceTree> usb_devices,
          std::unique_ptr<os::UsbpcapDevices> usbpcap_devices);

  [[nodiscard]] CommandWork make_command_work();
  [[nodiscard]] MonitorBackends make_monitor_backends();

  os::Desktop& desktop_;
  std::unique_ptr<os::Files> files_;
  std::unique_ptr<os::Random> random_;
  std::unique_ptr<os::PortDevices> port_devices_;
  std::unique_ptr<os::SerialPorts> serial_ports_;
  std::unique_ptr<os::ConfigManager> config_ = os::make_system_config_manager();
  std::unique_ptr<os::DriverStore> drivers_ = os::make_system_driver_store();
  std::unique_ptr<os::DeviceFiles> device_files_ = os::make_system_device_files();
  std::unique_ptr<os::Programs> programs_ = os::make_system_programs();
  std::unique_ptr<os::CapturePipes> capture_pipes_ = os::make_system_capture_pipes();
  std::unique_ptr<os::Processes> processes_;
  std::unique_ptr<os::UsbDeviceTree> usb_devices_;
  std::unique_ptr<os::UsbpcapDevices> usbpcap_devices_;
  // A session's worker may use the platform until the state has stopped it.
  SerialState state_;
  MonitorBackends monitor_backends_;
  std::unique_ptr<TaskRuntime> runtime_;
  std::unique_ptr<CommandContext> commands_;
};

}  // namespace wren
