#pragma once

// The USBPcap back end's elevated fallback: when the in-process capture is denied access to the
// capture driver, the capture moves into the companion `tapline`, started elevated with a private
// capture pipe of its own. The bridge thread "wren-usbpcap-bridge" accepts `tapline` as the pipe's
// only client, waits for its `Ready` frame, turns its frames into records, loss counts and issue
// texts of the session's traffic buffer, and writes the stop byte "S" once the session's stop flag
// is set. To the session the bridge thread is simply its worker.
//
// Threads: `start_usbpcap_backend` runs on a blocking worker while its caller holds the
// `SerialState` lock, and waits at most 10 s for the bridge's start result (plus the bridge's end
// after a failure). The pipe and `tapline`'s process belong to the bridge thread alone; it takes
// the traffic buffer's lock once per `Record`, `Gap` or `Issue` and never while it waits or sleeps.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "base/worker_thread.hpp"
#include "lib/capture_protocol.hpp"
#include "os/capture_pipe.hpp"
#include "os/programs.hpp"
#include "os/random.hpp"
#include "recording/traffic_buffer.hpp"
#include "serial/session_state.hpp"
#include "capture/usbpcap.hpp"

namespace wren {

inline constexpr std::string_view usbpcap_bridge_thread_name = "wren-usbpcap-bridge";

inline constexpr std::string_view bridge_open_pipe_text = "Could not open the USBPcap capture pipe. ";
inline constexpr std::string_view bridge_pipe_name_text = "Could not generate the capture pipe name.";
inline constexpr std::string_view bridge_declined_text =
    "USBPcap permission was declined. Select Start monitoring to try again.";
inline constexpr std::string_view bridge_launch_text = "Could not launch the USBPcap helper. ";
inline constexpr std::string_view bridge_start_text = "Could not start the USBPcap bridge. ";
inline constexpr std::string_view bridge_startup_timed_out_text = "USBPcap helper startup timed out.";
inline constexpr std::string_view bridge_did_not_connect_text = "The USBPcap helper did not connect.";
inline constexpr std::string_view bridge_not_started_in_time_text = "The USBPcap helper did not start in time.";
inline constexpr std::string_view bridge_unexpected_text = "Unexpected response from the USBPcap helper.";
inline constexpr std::string_view bridge_closed_early_text = "The USBPcap helper closed before completing the capture.";
inline constexpr std::string_view bridge_oversized_text = "The USBPcap helper sent an oversized record.";
inline constexpr std::string_view bridge_stop_timed_out_text = "The USBPcap helper did not finish stopping.";
inline constexpr std::string_view bridge_no_exit_text = "The USBPcap helper did not exit after stopping.";
inline constexpr std::string_view bridge_capture_ended_text = "The USBPcap capture ended.";

inline constexpr std::chrono::seconds bridge_start_wait{10};
inline constexpr std::chrono::seconds bridge_start_deadline{8};
inline constexpr std::chrono::seconds bridge_stop_deadline{5};
inline constexpr std::chrono::milliseconds bridge_exit_wait{2000};
inline constexpr std::chrono::milliseconds bridge_poll_sleep{15};
inline constexpr std::size_t bridge_read_size = 16384;
inline constexpr std::size_t bridge_line_limit = 300000;
inline constexpr std::size_t bridge_record_bytes_limit = 65536;

// The platform the fallback start uses; all of it outlives every start.
struct UsbpcapHelperPlatform {
  UsbpcapPlatform capture;
  os::Programs& programs;
  os::CapturePipes& pipes;
  os::Random& random;
};

// Starts the USBPcap back end for the port `identity`: the in-process capture, or, when that is
// denied access to the driver, the bridge to an elevated `tapline`. The session worker's thread or
// the failure's text. After a failure nothing of this start still runs: the stop flag was set and
// the bridge has ended; the caller releases the buffer.
[[nodiscard]] Result<WorkerThread> start_usbpcap_backend(const UsbpcapHelperPlatform& platform,
                                                         std::string_view identity, SharedStopFlag stop,
                                                         SharedTrafficBuffer buffer);

// The bridge thread's work over a pipe whose server it owns and the `tapline` process started for
// it. Its outcome goes to `start_result` (success on `Ready`, or a failure text before it) or, once
// ready, into `buffer` as the session's issue. Closes the process handle, then the pipe, at its end.
void run_usbpcap_bridge(std::unique_ptr<os::CapturePipeServer> pipe, std::unique_ptr<os::Process> helper,
                        const StopFlag& stop, const SharedTrafficBuffer& buffer, Sender<Result<void>> start_result);

// "Could not start the USBPcap bridge. " and the system's text.
[[nodiscard]] std::string describe_bridge_start_error(const os::Error& error);

}  // namespace wren
