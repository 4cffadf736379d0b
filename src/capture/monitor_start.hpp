#pragma once

// The start of a Monitor session: the state and the device are checked, the session's shared
// parts (id, stop flag, optional recording, traffic buffer) prepared, and one capture back end
// started on them. Once the back end runs, the session is an ordinary one: polls and disconnects
// (session_state.hpp) do not know which back end feeds it.
//
// Threads: `start_monitor_blocking` runs on a blocking worker and holds the `SerialState` lock for
// its whole run, the back end's start included (up to 6 s for the capture reader, up to 10 s for
// the elevated companion of the USB capture). The back end's threads never take that lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "base/worker_thread.hpp"
#include "lib/records.hpp"
#include "os/files.hpp"
#include "os/port_devices.hpp"
#include "os/random.hpp"
#include "recording/traffic_buffer.hpp"
#include "serial/session_state.hpp"

namespace wren {

inline constexpr std::string_view monitor_session_exists_text = "Close the current serial session first.";
inline constexpr std::string_view monitor_device_changed_text =
    "The selected device changed. Refresh the monitor port list.";

// What a Monitor start needs of the platform; it must outlive every session started with it (the
// recording writer uses `files` until its recording has ended).
struct MonitorPlatform {
  os::PortDevices& devices;
  os::Files& files;
  os::Random& random;
};

// One capture back end: given the device's identity, the session id and shares of the session's
// stop flag and traffic buffer, it answers its worker thread, already capturing into the buffer
// until the capture ends or the stop flag is set; or its failure's text, after it has stopped
// whatever it had started.
using MonitorBackendStart = std::function<Result<WorkerThread>(std::string_view identity, std::uint64_t session_id,
                                                               SharedStopFlag stop, SharedTrafficBuffer buffer)>;

// The back ends, one for each `MonitorBackend` value in the enum's order (the program's are bound
// to the platform by `make_monitor_backends`, monitor_backends.hpp).
using MonitorBackends = std::array<MonitorBackendStart, monitor_backend_count>;

// The back end a start uses when the caller names none: the USB capture, which the page always asks for.
inline constexpr MonitorBackend default_monitor_backend = MonitorBackend::usb_pcap;

// Command `start_monitor`: picks the back end for `backend` (none: `default_monitor_backend`) and
// starts the session with it.
[[nodiscard]] Result<std::uint64_t> start_monitor_blocking(SerialState& state, const MonitorPlatform& platform,
                                                           const MonitorBackends& backends, const Device& device,
                                                           std::optional<MonitorBackend> backend,
                                                           const std::optional<RecordingOptions>& recording);

// Starts a Monitor session on `device` (still listed with the same name and identity) with
// `backend`, recording to disk with source "monitor" when `recording` is given. Answers the new
// session id, or the first failure: "Serial state unavailable.", "Close the current serial
// session first.", the inventory's text, "The selected device changed. Refresh the monitor port
// list.", the recording's text, the back end's text. The id is drawn right after the device
// check, so every later failure uses it up; a failed start leaves the slot idle and its recording
// folder removed when nothing was written into it.
[[nodiscard]] Result<std::uint64_t> start_monitor_session(SerialState& state, const MonitorPlatform& platform,
                                                          const Device& device, const MonitorBackendStart& backend,
                                                          const std::optional<RecordingOptions>& recording);

}  // namespace wren
