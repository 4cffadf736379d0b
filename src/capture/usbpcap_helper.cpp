/*
 * Starts the USBPcap back end and, when the in-process capture is refused, moves the capture into
 * an elevated helper that talks to this process over a named pipe. `start_usbpcap_backend` creates
 * the pipe under a random token and launches the helper with that token. It then hands the pipe
 * and the process to a worker started through `start_ready_worker`. On that worker, `Bridge` first
 * accepts the one client whose process id is the helper's, then turns line-delimited frames into
 * traffic-buffer entries until `End` or a failure. The start wait gets one answer: success on
 * `Ready`, or a failure text before it.
 */
#include "capture/usbpcap_helper.hpp"

#include "capture/capture_sink.hpp"
#include "capture/worker_start.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>
#include <variant>

#include "base/line_splitter.hpp"
#include "base/text.hpp"
#include "lib/launch.hpp"
#include "lib/records.hpp"

namespace wren {

namespace {

using Clock = std::chrono::steady_clock;

template <class T>
Result<T> system_text(os::Result<T> result) {
  // Keeps only the system error's text; a void success becomes an empty success.
  if (!result) return std::unexpected(std::move(result.error().text));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// The state of one bridge run, owned by the bridge thread. Members are released in reverse order:
// the line buffer, then `tapline`'s process, then the pipe.
class Bridge {
 public:
  // `stop` and `buffer` are held as references, so their owners must outlive the bridge;
  // `usbpcap_bridge_thread` keeps both alive until the run returns.
  Bridge(std::unique_ptr<os::CapturePipeServer> pipe, std::unique_ptr<os::Process> helper, const StopFlag& stop,
         const SharedTrafficBuffer& buffer, Sender<Result<void>> start_result)
      : pipe_(std::move(pipe)),
        helper_(std::move(helper)),
        stop_(stop),
        buffer_(buffer),
        start_result_(std::move(start_result)) {}

  // A failure's text ends the bridge with that text; success is a quiet end.
  Result<void> run() {
    WREN_TRY(connect());
    return pump_frames();
  }

  // Before `Ready` the text answers the caller's start wait; afterwards it becomes a capture issue
  // in the traffic buffer.
  void end_with(const std::string& text) {
    if (start_result_) {
      // After a start time-out nobody reads this any more.
      (void)start_result_->try_send(std::unexpected(text));
      start_result_.reset();
    } else {
      capture_issue(*buffer_, text);
    }
  }

 private:
  // `start_result_` is reset once `Ready` is handled, so an empty sender means the helper has
  // reported ready.
  [[nodiscard]] bool ready() const { return !start_result_; }

  // Polls every `bridge_poll_sleep` until the helper's pipe client arrives. It gives up at the 8 s
  // start deadline, which is measured from the bridge's start and so falls inside the caller's 10
  // s wait. It also gives up once the helper has exited. The same deadline later bounds the wait
  // for `Ready`.
  Result<void> connect() {
    start_deadline_ = Clock::now() + bridge_start_deadline;
    const std::uint32_t helper_id = helper_->process_id();
    for (;;) {
      if (Clock::now() >= start_deadline_) return failure(bridge_did_not_connect_text);
      // An empty client means nobody has connected yet; an error from the accept ends the bridge
      // with its text.
      WREN_TRY(auto client, system_text(pipe_->accept_client()));
      if (client) {
        const auto id = (*client)->peer_process_id();
        if (id && *id == helper_id) {
          connection_ = std::move(*client);
          return {};
        }
        // Another process: dropping it leaves the pipe listening for `tapline`.
      }
      // A zero wait only asks whether the helper has exited; an error from this query is not
      // treated as an exit.
      const auto exited = helper_->wait_for(std::chrono::milliseconds(0));
      if (exited && exited->has_value()) return failure(bridge_did_not_connect_text);
      std::this_thread::sleep_for(bridge_poll_sleep);
    }
  }

  Result<void> pump_frames() {
    std::vector<std::uint8_t> block(bridge_read_size);
    for (;;) {
      // The stop byte is written once, and from then on the helper has `bridge_stop_deadline` (5
      // s) to finish with `End`.
      if (stop_.is_set() && !stop_written_) {
        WREN_TRY(system_text(connection_->write_all(std::span(&capture_stop_byte, 1))));
        stop_written_ = true;
        stop_deadline_ = Clock::now() + bridge_stop_deadline;
      }
      if (stop_deadline_ && Clock::now() >= *stop_deadline_) return failure(bridge_stop_timed_out_text);
      if (!ready() && Clock::now() >= start_deadline_) return failure(bridge_not_started_in_time_text);

      // Buffered lines are handled before any new read, so one read that holds several frames
      // yields one frame per pass, with the stop and deadline checks rerun between them.
      if (const auto line = lines_.next_line()) {
        auto frame = deserialize_frame(*line);
        if (!frame) return std::unexpected(std::move(frame.error()));
        WREN_TRY(auto finished, handle(*frame));
        if (finished) return {};
        continue;
      }

      WREN_TRY(auto waiting, system_text(connection_->bytes_waiting()));
      if (waiting == 0) {
        std::this_thread::sleep_for(bridge_poll_sleep);
        continue;
      }
      std::fill(block.begin(), block.end(), std::uint8_t{0});
      // Reads no more than is waiting and no more than the block: with 40000 bytes waiting, this
      // pass reads 16384.
      WREN_TRY(auto got, system_text(connection_->read(std::span(block).first(std::min(waiting, block.size())))));
      // Zero bytes after a non-zero waiting count means the helper closed the pipe before `End`.
      if (got == 0) return failure(bridge_closed_early_text);
      // A refused feed, under the splitter's `bridge_line_limit`, ends the bridge as an oversized
      // record.
      if (!lines_.feed(std::span(block).first(got))) return failure(bridge_oversized_text);
    }
  }

  // Handles one frame; true when the bridge ends quietly after it.
  Result<bool> handle(const Frame& frame) {
    // `Failed` ends the bridge with its text at any time. `Ready` is accepted only once. Every
    // other frame kind is accepted only after `Ready`.
    if (std::holds_alternative<FrameFailed>(frame)) return std::unexpected(std::get<FrameFailed>(frame).text);
    if (std::holds_alternative<FrameReady>(frame)) {
      if (ready()) return failure(bridge_unexpected_text);
      (void)start_result_->try_send(Result<void>{});
      start_result_.reset();
      return false;
    }
    if (!ready()) return failure(bridge_unexpected_text);
    if (const auto* record = std::get_if<FrameRecord>(&frame)) {
      WREN_TRY(store(*record));
      return false;
    }
    if (const auto* gap = std::get_if<FrameGap>(&frame)) {
      // The protocol's gap count is cumulative, and it is passed on unchanged.
      capture_gap(*buffer_, gap->count);
      return false;
    }
    if (const auto* issue = std::get_if<FrameIssue>(&frame)) {
      capture_issue(*buffer_, issue->text);
      issue_seen_ = true;
      return false;
    }
    // End: the capture is over once `tapline` has exited.
    WREN_TRY(auto exited, system_text(helper_->wait_for(bridge_exit_wait)));
    if (!exited) return failure(bridge_no_exit_text);
    // An `End` nobody asked for, with no issue reported before it, still leaves the session a
    // reason why the capture stopped.
    if (!stop_written_ && !issue_seen_) capture_issue(*buffer_, bridge_capture_ended_text);
    return true;
  }

  // Rejects a zero sequence, an infinite or NaN elapsed time, more than 65536 bytes, and more
  // bytes than were transferred. For example, 10 bytes with `transferred` 8 is refused.
  Result<void> store(const FrameRecord& record) {
    // Negative zero is accepted: it is not below zero.
    if (record.sequence == 0 || !std::isfinite(record.elapsed) || record.elapsed < 0.0 ||
        record.bytes.size() > bridge_record_bytes_limit || record.bytes.size() > record.transferred) {
      return failure(bridge_unexpected_text);
    }
    (void)capture_record(*buffer_, record.sequence, record.elapsed, record.tx ? Direction::tx : Direction::rx,
                         record.bytes, record.transferred, record.status);
    return {};
  }

  std::unique_ptr<os::CapturePipeServer> pipe_;
  std::unique_ptr<os::CapturePipeConnection> connection_;
  std::unique_ptr<os::Process> helper_;
  const StopFlag& stop_;
  const SharedTrafficBuffer& buffer_;
  // Present until `Ready` was handled.
  std::optional<Sender<Result<void>>> start_result_;
  Clock::time_point start_deadline_;
  std::optional<Clock::time_point> stop_deadline_;
  bool stop_written_ = false;
  bool issue_seen_ = false;
  LineSplitter lines_{{.limit = bridge_line_limit}};
};

// The shared owners keep the flag and the buffer alive across the bridge's run; they are released
// only after it has ended.
void usbpcap_bridge_thread(std::unique_ptr<os::CapturePipeServer> pipe, std::unique_ptr<os::Process> helper,
                           SharedStopFlag stop, SharedTrafficBuffer buffer, Sender<Result<void>> start_result) {
  run_usbpcap_bridge(std::move(pipe), std::move(helper), *stop, buffer, std::move(start_result));
  buffer.reset();
  stop.reset();
}

}  // namespace

std::string describe_bridge_start_error(const os::Error& error) {
  return std::string(bridge_start_text) + error.text;
}

void run_usbpcap_bridge(std::unique_ptr<os::CapturePipeServer> pipe, std::unique_ptr<os::Process> helper,
                        const StopFlag& stop, const SharedTrafficBuffer& buffer, Sender<Result<void>> start_result) {
  Bridge bridge(std::move(pipe), std::move(helper), stop, buffer, std::move(start_result));
  // A quiet end needs no answer here, because success can only come after `Ready` already answered
  // the start wait.
  if (auto ended = bridge.run(); !ended) bridge.end_with(ended.error());
}

Result<WorkerThread> start_usbpcap_backend(const UsbpcapHelperPlatform& platform, std::string_view identity,
                                           SharedStopFlag stop, SharedTrafficBuffer buffer) {
  auto in_process = start_usbpcap_capture(platform.capture, identity, stop, buffer);
  if (in_process) return std::move(*in_process);
  // Only the exact access-denied text leads to the elevated fallback; any other in-process failure
  // is returned as it is.
  if (in_process.error() != usbpcap_access_denied_text) return std::unexpected(std::move(in_process.error()));

  WREN_TRY(auto helper_path, helper_executable_path(platform.programs));
  std::array<std::uint8_t, 16> token_bytes{};
  if (!platform.random.fill(token_bytes)) {
    // A failure to get random bytes is reported as a failure to open the pipe, followed by the
    // pipe-name text.
    return std::unexpected(std::string(bridge_open_pipe_text) + std::string(bridge_pipe_name_text));
  }
  const std::string token = hex_lower(token_bytes);
  auto pipe = platform.pipes.create_server(std::string(capture_pipe_name_prefix) + token);
  if (!pipe) return std::unexpected(std::string(bridge_open_pipe_text) + pipe.error().text);

  const auto identity_bytes = std::span(reinterpret_cast<const std::uint8_t*>(identity.data()), identity.size());
  // The helper's command line is the token, this process's id in decimal and the identity's bytes
  // in lowercase hex, separated by spaces: "COM3" becomes "434f4d33".
  const std::string parameters =
      token + " " + std::to_string(platform.pipes.current_process_id()) + " " + hex_lower(identity_bytes);
  auto helper = launch_elevated(platform.programs, helper_path, parameters);
  if (!helper) {
    // The pipe server is closed before returning, so nothing of this start is left open after a
    // failed launch.
    pipe->reset();
    // A cancelled elevation prompt gets its own text, which invites the user to try again.
    if (helper.error().code == os::elevation_cancelled_code) return failure(bridge_declined_text);
    return std::unexpected(std::string(bridge_launch_text) + helper.error().text);
  }

  // The parameter `stop` still owns the flag while `start_ready_worker` runs; the lambda holds its
  // own copy for the thread.
  StopFlag& stopping = *stop;
  return start_ready_worker(
      std::string(usbpcap_bridge_thread_name),
      [pipe = std::move(*pipe), helper = std::move(*helper), stop, buffer](Sender<Result<void>> ready) mutable {
        usbpcap_bridge_thread(std::move(pipe), std::move(helper), std::move(stop), std::move(buffer), std::move(ready));
      },
      stopping, bridge_start_wait, bridge_startup_timed_out_text, describe_bridge_start_error);
}

}  // namespace wren
