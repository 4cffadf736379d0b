/*
 * Runs the companion's capture mode. It validates the pipe token, the server process id and the
 * hex-encoded identity, then connects to the named pipe and checks its peer. It then starts a USB
 * capture into a private traffic buffer and pumps that buffer to the pipe as newline-terminated
 * frames, all on one thread. The capture worker is stopped and joined before the last frame is
 * written.
 */
#include "capture.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "base/text.hpp"

namespace wren {

namespace {

constexpr std::chrono::milliseconds pump_pass{15};

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

bool is_hex_token(std::string_view text) {
  // Exactly 32 characters, each one a hex digit.
  return text.size() == capture_token_length &&
         std::all_of(text.begin(), text.end(), [](char c) { return hex_digit_value(static_cast<unsigned char>(c)) >= 0; });
}

Result<std::string> decode_identity(std::string_view hex) {
  auto bytes = decode_hex(hex);
  if (!bytes) return failure(capture_identity_text);
  std::string identity(bytes->begin(), bytes->end());
  // The decoded bytes must form valid UTF-8 with no NUL inside.
  if (!is_valid_utf8(identity) || identity.find('\0') != std::string::npos) return failure(capture_identity_text);
  return identity;
}

// `write_frame` with the write error's text.
Result<void> send(os::CapturePipeConnection& pipe, const Frame& frame) {
  auto written = write_frame(pipe, frame);
  if (!written) return std::unexpected(std::move(written.error().text));
  return {};
}

}  // namespace

std::string helper_stopped_message(std::string_view error) { return std::string(capture_stopped_text) + std::string(error); }

os::Result<void> write_frame(os::CapturePipeConnection& pipe, const Frame& frame) {
  std::string line;
  line.reserve(128);
  serialize_frame(line, frame);
  line += '\n';
  return pipe.write_all(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
}

Result<void> pump_capture_pipe(os::CapturePipeConnection& pipe, const WorkerThread& worker, StopFlag& stop,
                               const SharedTrafficBuffer& buffer) {
  WREN_TRY(send(pipe, FrameReady{}));
  std::uint64_t gap_sent = 0;
  std::optional<std::string> issue_sent;
  for (;;) {
    // Once stop is set, no more bytes are read; checking bytes_waiting first means the one-byte
    // read is made only when a byte is there.
    if (!stop.is_set()) {
      auto waiting = pipe.bytes_waiting();
      if (!waiting) return std::unexpected(std::move(waiting.error().text));
      if (*waiting > 0) {
        std::uint8_t byte = 0;
        auto read = pipe.read(std::span(&byte, 1));
        if (!read) return std::unexpected(std::move(read.error().text));
        if (*read == 0) return failure(capture_fill_text);
        // Any byte other than the stop byte fails the pump.
        if (byte != capture_stop_byte) return failure(capture_command_text);
        stop.set();
      }
    }
    // Finished is sampled before the drain, so a pass that sees the worker ended also drains
    // everything it produced before ending.
    const bool ended = worker.finished();
    auto drained = buffer->with_locked([&](TrafficBuffer& traffic) { return traffic.drain_buffer(ended_drain_max, !ended); });
    if (!drained) return failure(capture_queue_text);

    // A Gap frame goes out only when the loss count differs from the last one sent: counts 0, 0,
    // 3, 3, 5 give Gap 3 and then Gap 5.
    if (drained->dropped != gap_sent) {
      WREN_TRY(send(pipe, FrameGap{drained->dropped}));
      gap_sent = drained->dropped;
    }
    if (drained->error) {
      if (!issue_sent || *issue_sent != *drained->error) {
        WREN_TRY(send(pipe, FrameIssue{*drained->error}));
        issue_sent = *drained->error;
      }
    } else {
      // Clearing on a clean pass means the same issue is reported again if it returns later.
      issue_sent.reset();
    }
    for (Record& record : drained->records) {
      WREN_TRY(send(pipe, FrameRecord{record.sequence, record.elapsed_ms,
                                                           record.direction == Direction::tx, std::move(record.bytes),
                                                           record.transferred, record.status}));
    }
    if (ended) return {};
    std::this_thread::sleep_for(pump_pass);
  }
}

Result<void> run_capture_helper(const CaptureHelperPlatform& platform, std::span<const std::string> args) {
  if (args.size() != 3) return failure(capture_invocation_text);
  const auto server = parse_unsigned<std::uint32_t>(args[1], 10, PlusSign::allowed);
  if (!server) return failure(capture_server_process_text);
  // Checked in this order: argument count, decimal server id, token shape and identity length,
  // then the identity's decoding; none of these failures writes a frame.
  if (!is_hex_token(args[0]) || args[2].size() > capture_identity_limit) return failure(capture_arguments_text);
  WREN_TRY(auto identity, decode_identity(args[2]));

  auto connected = platform.pipes.connect(std::string(capture_pipe_name_prefix) + args[0], *server);
  if (!connected) return std::unexpected(std::move(connected.error().text));
  std::unique_ptr<os::CapturePipeConnection> pipe = std::move(*connected);
  const auto server_id = pipe->peer_process_id();
  // The pipe's server must be the process named on the command line.
  if (!server_id || *server_id != *server) return failure(capture_pipe_server_text);

  auto stop = std::make_shared<StopFlag>();
  auto buffer = new_traffic_buffer(std::nullopt);
  auto worker = start_usbpcap_capture(platform.capture, identity, stop, buffer);
  // From here on, failures go out as a Failed frame, and the result is that of writing it.
  if (!worker) return send(*pipe, FrameFailed{worker.error()});

  const auto pumped = pump_capture_pipe(*pipe, *worker, *stop, buffer);
  // Stop is set even after a clean pump, before the join; a pump failure is reported ahead of a
  // worker failure.
  stop->set();
  const bool worker_ok = worker->join();
  if (!pumped) return send(*pipe, FrameFailed{helper_stopped_message(pumped.error())});
  if (!worker_ok) return send(*pipe, FrameFailed{std::string(capture_worker_failed_text)});
  return send(*pipe, FrameEnd{});
}

}  // namespace wren
