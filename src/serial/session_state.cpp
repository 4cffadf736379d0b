/*
 * Keeps the session slot's helpers and the commands that read or end a session under the
 * `SerialState` lock. `poll_serial` and `disconnect_serial` go through `with_session`, which
 * checks the id before draining the buffer. When a session has ended, the slot is swapped to idle
 * and the old parts go to `stop_session`. `stop_session` sets the stop flag, joins the worker, and
 * then drops the slot's buffer share; that share can be the last one, which finishes the
 * recording.
 */
#include "serial/session_state.hpp"

#include <utility>

#include "recording/recording_writer.hpp"

namespace wren {

SessionParts* session_parts(SessionSlot& slot) {
  if (auto* control = std::get_if<ControlSession>(&slot)) return &control->parts;
  if (auto* monitor = std::get_if<MonitorSession>(&slot)) return &monitor->parts;
  return nullptr;
}

const SessionParts* session_parts(const SessionSlot& slot) {
  return session_parts(const_cast<SessionSlot&>(slot));
}

// A slot whose handle `join_worker` has already taken counts as not running.
bool worker_running(const SessionParts& parts) { return parts.worker && !parts.worker->finished(); }

Result<SharedTrafficBuffer> new_session_buffer(os::Files& files, os::Random& random,
                                              const std::optional<RecordingOptions>& recording, const Device& device,
                                              std::string_view source) {
  // Without recording options no file work is done. A recording start failure returns its text and
  // no buffer.
  if (!recording) return new_traffic_buffer(std::nullopt);
  WREN_TRY(auto recorder, start_recording(files, random, *recording, device, source));
  return new_traffic_buffer(std::move(recorder));
}

namespace {

// Takes the worker's handle out of the session and waits for the thread; a failed worker counts as
// one that returned.
void join_worker(SessionParts& parts) {
  if (!parts.worker) return;
  WorkerThread worker = std::move(*parts.worker);
  // Clearing the handle before the join lets later checks treat the worker as ended and skip a
  // second join.
  parts.worker.reset();
  (void)worker.join();
}

}  // namespace

Result<PollResult> drain_session(SessionParts& parts) {
  // Checked before the drain: an ended worker gets the larger drain (1024 rather than 128) and a
  // finished recording.
  const bool running = worker_running(parts);
  auto result = parts.buffer->with_locked([&](TrafficBuffer& buffer) {
    return buffer.drain_buffer(running ? running_drain_max : ended_drain_max, running);
  });
  if (!result) return std::unexpected(std::string(traffic_queue_unavailable_text));
  return std::move(*result);
}

void stop_session(SessionSlot slot) {
  SessionParts* parts = session_parts(slot);
  if (parts == nullptr) return;
  parts->stop->set();
  join_worker(*parts);
  parts->stop.reset();
  if (auto* control = std::get_if<ControlSession>(&slot)) control->send_queue.close();
  parts->buffer.reset();
}

SerialState::~SerialState() { end_current_session(); }

void SerialState::end_current_session() {
  // The slot is swapped to idle under the lock, and `stop_session` runs after the lock is
  // released, so the join does not hold the lock. An unusable lock gives an idle slot and nothing
  // to stop.
  stop_session(with_slot([](SessionSlot& slot) { return std::exchange(slot, IdleSlot{}); }).value_or(IdleSlot{}));
}

namespace {

// Runs `step` on the live session `session_id` under the state's lock, with the texts both
// commands share for an unusable lock and a closed or stale session.
template <class Step>
Result<PollResult> with_session(SerialState& state, std::uint64_t session_id, Step&& step) {
  auto answer = state.with_slot([&](SessionSlot& slot) -> Result<PollResult> {
    SessionParts* parts = session_parts(slot);
    if (parts == nullptr || parts->id != session_id) return std::unexpected(std::string(serial_session_closed_text));
    return step(slot, *parts);
  });
  if (!answer) return std::unexpected(std::string(serial_state_unavailable_text));
  return std::move(*answer);
}

}  // namespace

Result<PollResult> poll_serial(SerialState& state, std::uint64_t session_id) {
  return with_session(state, session_id, [](SessionSlot& slot, SessionParts& parts) {
    auto result = drain_session(parts);
    // The poll that first reports `active` as false also tears the session down, so later polls
    // with that id get the closed-session text.
    if (result && !result->active) stop_session(std::exchange(slot, IdleSlot{}));
    return result;
  });
}

Result<PollResult> disconnect_serial(SerialState& state, std::uint64_t session_id) {
  return with_session(state, session_id, [](SessionSlot& slot, SessionParts& parts) {
    // Stopping and joining first means the drain sees the worker ended, takes up to 1024 records
    // and finishes the recording. A failed drain leaves the slot in place.
    parts.stop->set();
    join_worker(parts);
    auto result = drain_session(parts);
    if (result) stop_session(std::exchange(slot, IdleSlot{}));
    return result;
  });
}

}  // namespace wren
