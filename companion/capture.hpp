#pragma once

// The companion's capture mode: checks its three arguments, connects to the capture pipe of the
// desktop program that started it, makes sure that program is the pipe's server, runs the same
// in-process USB capture the desktop program uses into a traffic buffer of its own, and forwards
// what the capture produces as frame lines until the stop byte "S" arrives or the capture ends.
//
// Threads: everything here runs on the main thread, the only one that touches the pipe; the
// capture's reader thread shares only the stop flag and the traffic buffer, whose lock the pump
// takes once a pass for the drain and never while it writes.

#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/worker_thread.hpp"
#include "lib/capture_protocol.hpp"
#include "lib/records.hpp"
#include "os/capture_pipe.hpp"
#include "recording/traffic_buffer.hpp"
#include "serial/session_state.hpp"
#include "capture/usbpcap.hpp"

namespace wren {

inline constexpr std::string_view capture_invocation_text = "Invalid USBPcap helper invocation.";
inline constexpr std::string_view capture_server_process_text = "Invalid server process.";
inline constexpr std::string_view capture_arguments_text = "Invalid USBPcap helper arguments.";
inline constexpr std::string_view capture_identity_text = "Invalid USB identity.";
inline constexpr std::string_view capture_pipe_server_text = "Unexpected USBPcap pipe server.";
inline constexpr std::string_view capture_fill_text = "failed to fill whole buffer";
inline constexpr std::string_view capture_command_text = "Invalid USBPcap helper command.";
inline constexpr std::string_view capture_queue_text = "USBPcap helper queue unavailable.";
inline constexpr std::string_view capture_worker_failed_text = "USBPcap worker failed.";
inline constexpr std::string_view capture_stopped_text = "The USBPcap helper stopped. ";

inline constexpr std::size_t capture_token_length = 32;
inline constexpr std::size_t capture_identity_limit = 1024;

// The platform capture mode uses; it outlives the run.
struct CaptureHelperPlatform {
  UsbpcapPlatform capture;
  os::CapturePipes& pipes;
};

// Runs capture mode with the arguments after the program name. A failure before the pipe is
// verified writes no frame; a later one is sent as a `Failed` frame. Success means the last frame
// (`End` or `Failed`) was written whole.
[[nodiscard]] Result<void> run_capture_helper(const CaptureHelperPlatform& platform, std::span<const std::string> args);

// Writes `Ready`, then forwards the buffer's records, loss counts and issues every 15 ms, reading
// at most one byte a pass from the pipe (only while the stop flag is not set): "S" sets the stop
// flag. Ends with success once a pass has drained everything after the worker ended.
[[nodiscard]] Result<void> pump_capture_pipe(os::CapturePipeConnection& pipe, const WorkerThread& worker,
                                             StopFlag& stop, const SharedTrafficBuffer& buffer);

// Writes one frame line (the frame's JSON and a line feed) with a single write of every byte.
[[nodiscard]] os::Result<void> write_frame(os::CapturePipeConnection& pipe, const Frame& frame);

// "The USBPcap helper stopped. " followed by `error`.
[[nodiscard]] std::string helper_stopped_message(std::string_view error);

}  // namespace wren
