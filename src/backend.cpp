/*
 * Builds the backend: `create` checks that the platform services the commands dereference are
 * present, and the constructor then makes the monitor backends, the task runtime and the command
 * context. `make_command_work` binds each command to a lambda that reaches the platform and the
 * shared `SerialState` when the command runs. The destructor ends the live session before the
 * runtime stops, so that no task is left waiting on the port.
 */
#include "backend.hpp"

#include "capture/monitor_backends.hpp"
#include "serial/control.hpp"
#include "session_file.hpp"
#include "virtual_ports.hpp"
#include "windows_ports.hpp"

namespace wren {

Result<std::unique_ptr<Backend>> Backend::create(os::Platform platform, os::Desktop& desktop) {
  const os::Platform& p = platform;
  // Each of these pointers is dereferenced by a command lambda, so a missing one fails here rather
  // than at the first call that needs it.
  if (!p.files || !p.random || !p.port_devices || !p.serial_ports || !p.device_files || !p.config || !p.drivers ||
      !p.programs || !p.processes || !p.usb_devices || !p.usbpcap_devices || !p.capture_pipes) {
    return std::unexpected(std::string("Could not start Wrenport"));
  }
  return std::unique_ptr<Backend>(new Backend(std::move(platform), desktop));
}

Backend::Backend(os::Platform platform, os::Desktop& desktop) : desktop_(desktop), platform_(std::move(platform)) {
  monitor_backends_ = make_monitor_backends(platform_);
  runtime_ = std::make_unique<TaskRuntime>();
  // The context holds a reference to `*runtime_`, so the runtime must exist first. Because
  // `commands_` is declared after `runtime_`, it is destroyed before the runtime.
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
  // These lambdas capture `this`, so they stay valid only while the runtime that runs them lives.
  // The destructor resets the runtime before any member goes.
  work.list_ports = [this] { return enumerate_com_ports(*platform_.port_devices); };
  work.connect_serial = [this](Device device, Settings settings, std::optional<RecordingOptions> recording) {
    // The bundle is built on each call from the platform's pointers; only the references are
    // gathered.
    const ControlPlatform platform{*platform_.port_devices, *platform_.serial_ports, *platform_.files,
                                   *platform_.random};
    return connect_serial_session(state_, platform, device, settings, recording);
  };
  work.start_monitor = [this](Device device, std::optional<MonitorBackend> backend,
                              std::optional<RecordingOptions> recording) {
    const MonitorPlatform platform{*platform_.port_devices, *platform_.files, *platform_.random};
    return start_monitor_blocking(state_, platform, monitor_backends_, device, backend, recording);
  };
  work.send_serial = [this](std::uint64_t id, std::vector<std::uint8_t> bytes) {
    return send_serial(state_, id, std::move(bytes));
  };
  work.poll_serial = [this](std::uint64_t id) { return poll_serial(state_, id); };
  work.disconnect_serial = [this](std::uint64_t id) { return disconnect_serial(state_, id); };
  work.open_session_file = [this](os::WindowRef owner) {
    return open_session_file_blocking(desktop_, *platform_.files, owner);
  };
  work.save_session_file = [this](os::WindowRef owner, const SessionFile& document) {
    return save_session_file_blocking(desktop_, *platform_.files, *platform_.random, owner, document);
  };
  const VirtualPortsPlatform pairs{*platform_.port_devices, *platform_.config, *platform_.drivers,
                                   *platform_.device_files, *platform_.programs};
  // The virtual-pair commands capture `pairs` by value instead of `this`, so they reach the
  // services without going through the backend.
  work.create_virtual_pair = [pairs] { return create_owned_pair(pairs); };
  work.delete_virtual_pair = [pairs](std::string identity, std::string token) {
    return delete_owned_pair(pairs, identity, token);
  };
  work.list_owned_virtual_pairs = [pairs] { return list_owned_pairs(pairs); };
  return work;
}

}  // namespace wren
