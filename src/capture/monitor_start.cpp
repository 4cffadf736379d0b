/*
 * Starts a Monitor session under the `SerialState` lock. `start_monitor_blocking` maps the
 * optional back end to its table row, and `start_monitor_session` takes the lock through
 * `with_slot`. `start_monitor` then runs the checks and builds the session's parts in a fixed
 * order before storing them. The slot is written only when every step succeeds, so any failure
 * leaves it as it was.
 */
#include "capture/monitor_start.hpp"

#include <utility>
#include <variant>

#include "serial/control.hpp"
#include "windows_ports.hpp"

namespace wren {

namespace {

// The steps of a start under the state's lock, from the idle check to the stored slot.
Result<std::uint64_t> start_monitor(SerialState& state, SessionSlot& slot, const MonitorPlatform& platform,
                                    const Device& device, const MonitorBackendStart& backend,
                                    const std::optional<RecordingOptions>& recording) {
  // Any slot other than idle refuses the start, whatever kind of session it holds.
  if (!std::holds_alternative<IdleSlot>(slot)) return std::unexpected(std::string(monitor_session_exists_text));

  WREN_TRY(auto ports, enumerate_com_ports(platform.devices));
  // The ports are enumerated again, so a device unplugged or renamed since the list was shown
  // fails here.
  if (find_port(ports, device) == nullptr) return std::unexpected(std::string(monitor_device_changed_text));

  // The id is drawn before the buffer and back end so both receive it; every later failure still
  // uses it up.
  const std::uint64_t id = state.draw_session_id();
  auto stop = std::make_shared<StopFlag>();

  WREN_TRY(SharedTrafficBuffer buffer, new_session_buffer(platform.files, platform.random, recording, device, "monitor"));

  // A failed back end has stopped what it started; dropping the last shares of the buffer and the
  // stop flag here ends the recording.
  WREN_TRY(auto worker, backend(device.identity, id, stop, buffer));

  slot = MonitorSession{SessionParts{std::move(stop), std::move(buffer), id, std::move(worker)}};
  return id;
}

}  // namespace

Result<std::uint64_t> start_monitor_blocking(SerialState& state, const MonitorPlatform& platform,
                                             const MonitorBackends& backends, const Device& device,
                                             std::optional<MonitorBackend> backend,
                                             const std::optional<RecordingOptions>& recording) {
  // The enum value is the row's index, as monitor_backends.cpp checks at compile time.
  const auto row = static_cast<std::size_t>(backend.value_or(default_monitor_backend));
  return start_monitor_session(state, platform, device, backends[row], recording);
}

Result<std::uint64_t> start_monitor_session(SerialState& state, const MonitorPlatform& platform, const Device& device,
                                            const MonitorBackendStart& backend,
                                            const std::optional<RecordingOptions>& recording) {
  // `answer` is only read after `with_slot` reports the state usable.
  Result<std::uint64_t> answer = std::unexpected(std::string());
  const bool usable =
      state.with_slot([&](SessionSlot& slot) { answer = start_monitor(state, slot, platform, device, backend, recording); });
  // A false from `with_slot` gives the unavailable text, whatever `answer` holds.
  if (!usable) return std::unexpected(std::string(serial_state_unavailable_text));
  return answer;
}

}  // namespace wren
