#include "backend.hpp"

#include "capture/monitor.hpp"
#include "serial/control.hpp"
#include "session_file.hpp"
#include "capture/usbpcap_helper.hpp"
#include "virtual_ports.hpp"
#include "windows_ports.hpp"

namespace wren {

Result<std::unique_ptr<Backend>> Backend::create(os::Desktop& desktop) {
  auto files = os::make_system_files();
  auto random = os::make_system_random();
  auto port_devices = os::make_system_port_devices();
  auto serial_ports = os::make_system_serial_ports();
  auto processes = os::make_system_processes();
  auto usb_devices = os::make_system_usb_device_tree();
  auto usbpcap_devices = os::make_system_usbpcap_devices();
  if (!files || !random || !port_devices || !serial_ports || !processes || !usb_devices || !usbpcap_devices) {
    return std::unexpected(std::string("Could not start Wrenport"));
  }
  return std::unique_ptr<Backend>(new Backend(desktop, std::move(files), std::move(random), std::move(port_devices),
                                              std::move(serial_ports), std::move(processes), std::move(usb_devices),
                                              std::move(usbpcap_devices)));
}

Backend::Backend(os::Desktop& desktop, std::unique_ptr<os::Files> files, std::unique_ptr<os::Random> random,
                 std::unique_ptr<os::PortDevices> port_devices, std::unique_ptr<os::SerialPorts> serial_ports,
                 std::unique_ptr<os::Processes> processes, std::unique_ptr<os::UsbDeviceTree> usb_devices,
                 std::unique_ptr<os::UsbpcapDevices> usbpcap_devices)
    : desktop_(desktop),
      files_(std::move(files)),
      random_(std::move(random)),
      port_devices_(std::move(port_devices)),
      serial_ports_(std::move(serial_ports)),
      processes_(std::move(processes)),
      usb_devices_(std::move(usb_devices)),
      usbpcap_devices_(std::move(usbpcap_devices)) {
  monitor_backends_ = make_monitor_backends();
  runtime_ = std::make_unique<TaskRuntime>();
  commands_ = std::make_unique<CommandContext>(CommandContext{make_command_work(), *runtime_, desktop_});
}

Backend::~Backend() {
  // The live session first, so that a task waiting on it (a send waiting for the port) ends soon.
  state_.end_current_session();
  // Tasks still reach the state and the platform: end them before either goes. The state then
  // ends a session that a task started meanwhile.
  runtime_.reset();
}

CommandWork Backend::make_command_work() {
  CommandWork work;
  work.list_ports = [this] { return enumerate_com_ports(*port_devices_); };
  work.connect_serial = [this](Device device, Settings settings, std::optional<RecordingOptions> recording) {
    const ControlPlatform platform{*port_devices_, *serial_ports_, *files_, *random_};
    return connect_serial_session(state_, platform, device, settings, recording);
  };
  work.start_monitor = [this](Device device, std::optional<MonitorBackend> backend,
                              std::optional<RecordingOptions> recording) {
    const MonitorPlatform platform{*port_devices_, *files_, *random_};
    return start_monitor_blocking(state_, platform, monitor_backends_, device, backend, recording);
  };
  work.send_serial = [this](std::uint64_t id, std::vector<std::uint8_t> bytes) {
    return send_serial(state_, id, std::move(bytes));
  };
  work.poll_serial = [this](std::uint64_t id) { return poll_serial(state_, id); };
  work.disconnect_serial = [this](std::uint64_t id) { return disconnect_serial(state_, id); };
  work.open_session_file = [this](os::WindowRef owner) {
    return open_session_file_blocking(desktop_, *files_, owner);
  };
  work.save_session_file = [this](os::WindowRef owner, const SessionFile& document) {
    return save_session_file_blocking(desktop_, *files_, *random_, owner, document);
  };
  const VirtualPortsPlatform pairs{*port_devices_, *config_, *drivers_, *device_files_, *programs_};
  work.create_virtual_pair = [pairs] { return create_owned_pair(pairs); };
  work.delete_virtual_pair = [pairs](std::string identity, std::string token) {
    return delete_owned_pair(pairs, identity, token);
  };
  work.list_owned_virtual_pairs = [pairs] { return list_owned_pairs(pairs); };
  return work;
}

MonitorBackends Backend::make_monitor_backends() {
  MonitorBackends backends;
  backends[static_cast<std::size_t>(MonitorBackend::usb_pcap)] = [this](std::string_view identity, std::uint64_t,
                                                                        SharedStopFlag stop, SharedTrafficBuffer buffer) {
    const UsbpcapHelperPlatform platform{{*usb_devices_, *usbpcap_devices_}, *programs_, *capture_pipes_, *random_};
    return start_usbpcap_backend(platform, identity, std::move(stop), std::move(buffer));
  };
  backends[static_cast<std::size_t>(MonitorBackend::pro)] = [this](std::string_view identity, std::uint64_t session_id,
                                                                   SharedStopFlag stop, SharedTrafficBuffer buffer) {
    return start_capture_reader_backend(*processes_, identity, session_id, std::move(stop), std::move(buffer));
  };
  return backends;
}

}  // namespace wren
