#include "serial/control.hpp"

#include <utility>
#include <variant>

#include "windows_ports.hpp"

namespace wren {

namespace {

using Clock = std::chrono::steady_clock;

// The first settings failure, or the settings as the port layer takes them.
Result<os::SerialSettings> check_settings(const Settings& settings) {
  os::SerialSettings line;
  line.timeout = control_port_timeout;
  if (settings.baud == 0) return std::unexpected(std::string("Enter a positive baud rate."));
  line.baud = settings.baud;

  if (settings.data_bits < 5 || settings.data_bits > 8) return std::unexpected(std::string("Unsupported data bit setting."));
  line.data_bits = settings.data_bits;

  if (settings.parity == "none") {
    line.parity = os::Parity::none;
  } else if (settings.parity == "odd") {
    line.parity = os::Parity::odd;
  } else if (settings.parity == "even") {
    line.parity = os::Parity::even;
  } else {
    return std::unexpected(std::string("Unsupported parity setting."));
  }

  if (settings.stop_bits == 1) {
    line.stop_bits = os::StopBits::one;
  } else if (settings.stop_bits == 2) {
    line.stop_bits = os::StopBits::two;
  } else {
    return std::unexpected(std::string("Unsupported stop bit setting."));
  }

  if (settings.flow_control == "none") {
    line.flow_control = os::FlowControl::none;
  } else if (settings.flow_control == "software") {
    line.flow_control = os::FlowControl::software;
  } else if (settings.flow_control == "hardware") {
    line.flow_control = os::FlowControl::hardware;
  } else {
    return std::unexpected(std::string("Unsupported flow control setting."));
  }
  return line;
}

// The steps of a start under the state's lock, from the idle check to the stored slot.
Result<std::uint64_t> start_control(SerialState& state, SessionSlot& slot, const ControlPlatform& platform,
                                    const Device& device, const Settings& settings,
                                    const std::optional<RecordingOptions>& recording) {
  if (!std::holds_alternative<IdleSlot>(slot)) {
    return std::unexpected(std::string("Disconnect the current serial session first."));
  }

  WREN_TRY(auto before, enumerate_com_ports(platform.devices));
  if (find_port(before, device) == nullptr) {
    return std::unexpected(std::string("The selected device changed. Refresh the port list."));
  }

  WREN_TRY(auto line, check_settings(settings));

  // The open leaves DTR as the driver has it.
  auto port = platform.ports.open(device.name, line);
  if (!port) return std::unexpected(describe_open_error(device.name, port.error()));

  // From here on a failure drops `port`, which closes it.
  WREN_TRY(auto after, enumerate_com_ports(platform.devices));
  if (find_port(after, device) == nullptr) {
    return std::unexpected(std::string("The selected device changed during open. Refresh the port list."));
  }

  const std::uint64_t id = state.draw_session_id();
  auto stop = std::make_shared<StopFlag>();

  WREN_TRY(SharedTrafficBuffer buffer, new_session_buffer(platform.files, platform.random, recording, device, "control"));

  auto [sender, receiver] = make_channel<SendRequest>(send_queue_capacity);
  auto waker = (*port)->waker();
  // A thread that cannot start releases the port and its buffer share; the last share (below)
  // then ends the recording.
  auto thread = control_io_thread(std::move(*port), std::move(receiver), stop, buffer);
  if (!thread) return std::unexpected("Could not start serial I/O. " + thread.error().text);

  slot = ControlSession{std::move(sender), SessionParts{std::move(stop), std::move(buffer), id, std::move(*thread)},
                        std::move(waker)};
  return id;
}

// Milliseconds since `start`: whole seconds plus nanoseconds / 1e9, times 1000.
double elapsed_ms(Clock::time_point start) {
  const auto since = Clock::now() - start;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return (static_cast<double>(seconds.count()) + static_cast<double>(nanoseconds.count()) / 1e9) * 1000.0;
}

// Writes one request in pieces and answers its outcome; `written` ends as what the port accepted.
Result<void> write_request(os::SerialPort& port, const std::vector<std::uint8_t>& bytes, const StopFlag& stop,
                           std::size_t& written) {
  for (;;) {
    if (written == bytes.size()) return {};
    if (stop.is_set()) return std::unexpected(std::string("The connection closed before the send completed."));
    auto accepted = port.write(std::span(bytes).subspan(written));
    if (!accepted) return std::unexpected("Serial write failed. " + accepted.error().text);
    if (*accepted == 0) return std::unexpected(std::string("The serial write made no progress."));
    written += *accepted;
  }
}

// One chunk into the buffer under the next Control sequence. An empty chunk (nothing written, or a
// read that a queued send's wake cut short) gives no record and takes no lock, so sequences have no
// holes. Skipped when the lock is unusable.
void record_chunk(PoisonMutex<TrafficBuffer>& buffer, Clock::time_point start, Direction direction,
                  std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  (void)buffer.with_locked([&](TrafficBuffer& traffic) {
    ++traffic.sequence();
    traffic.push_record(traffic.sequence(), elapsed_ms(start), direction, bytes, bytes.size(), std::nullopt);
  });
}

}  // namespace

Result<std::uint64_t> connect_serial_session(SerialState& state, const ControlPlatform& platform, const Device& device,
                                             const Settings& settings,
                                             const std::optional<RecordingOptions>& recording) {
  auto answer = state.with_slot(
      [&](SessionSlot& slot) { return start_control(state, slot, platform, device, settings, recording); });
  if (!answer) return std::unexpected(std::string(serial_state_unavailable_text));
  return std::move(*answer);
}

const Device* find_port(const std::vector<Device>& list, const Device& device) {
  for (const Device& listed : list) {
    if (listed.name == device.name && listed.identity == device.identity) return &listed;
  }
  return nullptr;
}

std::string describe_open_error(std::string_view port, const os::SerialOpenError& error) {
  if (error.failure == os::OpenFailure::missing_device) {
    return "Port unavailable: " + std::string(port) + " may be busy, disconnected, or restricted. " + error.error.text;
  }
  return "Could not open " + std::string(port) + ". " + error.error.text;
}

Result<SendWait> send_serial(SerialState& state, std::uint64_t session_id, std::vector<std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > max_send_payload) {
    return std::unexpected(std::string("Send a payload of 1 to 4096 bytes."));
  }
  auto [reply_sender, reply_receiver] = make_channel<Result<void>>(1);

  auto queued = state.with_slot([&](SessionSlot& slot) -> Result<void> {
    const SessionParts* parts = session_parts(slot);
    if (parts == nullptr || parts->id != session_id || !worker_running(*parts)) {
      return std::unexpected(std::string(serial_session_closed_text));
    }
    auto* control = std::get_if<ControlSession>(&slot);
    if (control == nullptr) return std::unexpected(std::string("Sending is available in Control."));
    if (control->send_queue.try_send(SendRequest{std::move(bytes), std::move(reply_sender)}) != TrySend::sent) {
      return std::unexpected(std::string(send_queue_error_text));
    }
    // Queued first, so the pass that the wake starts finds the request.
    control->waker->wake();
    return {};
  });
  if (!queued) return std::unexpected(std::string(serial_state_unavailable_text));
  WREN_TRY(std::move(*queued));

  // The wait is a copyable function; the receiving end is shared with its copies.
  auto reply = std::make_shared<Receiver<Result<void>>>(std::move(reply_receiver));
  return SendWait([reply] { return send_serial_wait(*reply); });
}

Result<void> send_serial_wait(Receiver<Result<void>>& reply) {
  auto outcome = reply.recv();
  if (!outcome) return std::unexpected(std::string("The serial session closed before the send completed."));
  return std::move(*outcome);
}

void run_control_io(os::SerialPort& port, Receiver<SendRequest>& queue, const StopFlag& stop,
                    PoisonMutex<TrafficBuffer>& buffer) {
  const auto start = Clock::now();
  std::vector<std::uint8_t> read_buffer(control_read_buffer_size, 0);
  for (;;) {
    if (stop.is_set()) return;

    if (auto request = queue.try_recv()) {
      std::size_t written = 0;
      Result<void> outcome = write_request(port, request->bytes, stop, written);
      // Recorded before the reply, so a poll after a successful send already finds the TX record.
      record_chunk(buffer, start, Direction::tx, std::span(request->bytes).first(written));
      (void)request->reply.try_send(std::move(outcome));
    }

    auto received = port.read(read_buffer);
    if (!received) {
      if (received.error().kind == os::ErrorKind::timed_out) continue;
      (void)buffer.with_locked(
          [&](TrafficBuffer& traffic) { traffic.post_issue("Serial connection ended. " + received.error().text); });
      return;
    }
    record_chunk(buffer, start, Direction::rx, std::span(read_buffer).first(*received));
  }
}

std::expected<WorkerThread, os::Error> control_io_thread(std::unique_ptr<os::SerialPort> port,
                                                         Receiver<SendRequest> queue, SharedStopFlag stop,
                                                         SharedTrafficBuffer buffer) {
  struct IoParts {
    std::unique_ptr<os::SerialPort> port;
    Receiver<SendRequest> queue;
    SharedStopFlag stop;
    SharedTrafficBuffer buffer;
  };
  IoParts parts{std::move(port), std::move(queue), std::move(stop), std::move(buffer)};
  return WorkerThread::spawn(std::string(control_io_thread_name), [parts = std::move(parts)]() mutable {
    IoParts own = std::move(parts);
    run_control_io(*own.port, own.queue, *own.stop, *own.buffer);
    // Queued requests are dropped first, so their waiters learn the session closed.
    own.queue.close();
    own.stop.reset();
    own.buffer.reset();
    own.port.reset();
  });
}

}  // namespace wren
