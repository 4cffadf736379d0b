#pragma once

// The back end's one managed state: the current capture session (at most one, Control or
// Monitor) behind one poisonable lock, and the session-id counter. Also the two synchronous
// commands that read a session, `poll_serial` and `disconnect_serial`, and the end of a session.
//
// Threads: `poll_serial` and `disconnect_serial` run on the thread that delivers the front end's
// calls; the starts run on a blocking worker and hold the lock for their whole run. Worker threads
// never take this lock. Lock order: `SerialState`, then a `TrafficBuffer`, then a `RecordingStatus`.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/poison_mutex.hpp"
#include "base/result.hpp"
#include "base/worker_thread.hpp"
#include "lib/records.hpp"
#include "os/files.hpp"
#include "os/random.hpp"
#include "os/serial_port.hpp"
#include "recording/traffic_buffer.hpp"

namespace wren {

inline constexpr std::string_view serial_state_unavailable_text = "Serial state unavailable.";
inline constexpr std::string_view serial_session_closed_text = "The serial session is closed.";

// Asks every worker thread of one session to finish. Set once, never cleared; shared by reference
// counting between the slot and the workers, read without a lock.
class StopFlag {
 public:
  void set() { flag_.store(true, std::memory_order_release); }
  [[nodiscard]] bool is_set() const { return flag_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> flag_{false};
};
using SharedStopFlag = std::shared_ptr<StopFlag>;

// One item of a Control session's send queue: the payload (1 to 4096 bytes) and the sending end
// of its one-slot reply queue.
struct SendRequest {
  std::vector<std::uint8_t> bytes;
  Sender<Result<void>> reply;
};

// What every live session holds: its stop flag, its traffic buffer, its id and its worker thread's
// handle. The handle can be taken out (for a join) while the session stays in the slot; a session
// without its handle counts as one whose worker has ended.
struct SessionParts {
  SharedStopFlag stop;
  SharedTrafficBuffer buffer;
  std::uint64_t id = 0;
  std::optional<WorkerThread> worker;
};

// A Control session: the sending end of its send queue (room for 4 requests), its parts, and the
// waker of its port (never null), which cuts the I/O thread's read short once a request is queued;
// the worker is the I/O thread "wren-serial-control".
struct ControlSession {
  Sender<SendRequest> send_queue;
  SessionParts parts;
  std::shared_ptr<os::SerialWaker> waker;
};

// A Monitor session: its parts; the worker is the back end's worker thread.
struct MonitorSession {
  SessionParts parts;
};

struct IdleSlot {};

using SessionSlot = std::variant<IdleSlot, ControlSession, MonitorSession>;

// The parts of a live session, or nullptr for an idle slot.
[[nodiscard]] SessionParts* session_parts(SessionSlot& slot);
[[nodiscard]] const SessionParts* session_parts(const SessionSlot& slot);

// True while the slot holds the worker's handle and that thread's body has not yet returned or
// failed (no join needed to see it).
[[nodiscard]] bool worker_running(const SessionParts& parts);

// Created idle at start-up and registered for the commands. Thread-safe.
class SerialState {
 public:
  SerialState() = default;
  // A session still in the slot is ended as `stop_session` ends it (its worker would otherwise be
  // waited for without ever being asked to stop).
  ~SerialState();
  SerialState(const SerialState&) = delete;
  SerialState& operator=(const SerialState&) = delete;

  // Runs fn(SessionSlot&) under the state's lock and hands back what it returns, as
  // `PoisonMutex::with_locked` does: nothing, without running fn, when the lock is unusable;
  // callers then answer `serial_state_unavailable_text`. An exception thrown by fn leaves the lock
  // unusable for good.
  //
  // A start installs its session from inside fn, only over an idle slot:
  //   slot = ControlSession{std::move(sender), SessionParts{stop, buffer, id, std::move(thread)}, waker};
  template <class Fn>
  [[nodiscard]] auto with_slot(Fn&& fn) {
    return slot_.with_locked(std::forward<Fn>(fn));
  }

  // Ends the current session, whichever it is, as `stop_session` ends it: for a front end that
  // went away without disconnecting (its page was reloaded). Nothing when the slot is idle or its
  // lock unusable.
  void end_current_session();

  // Draws the next session id: 1 for the first, never reused, shared by Control and Monitor.
  // Needs no lock.
  [[nodiscard]] std::uint64_t draw_session_id() { return ids_.fetch_add(1, std::memory_order_relaxed) + 1; }

 private:
  PoisonMutex<SessionSlot> slot_;
  std::atomic<std::uint64_t> ids_{0};
};

// The traffic buffer of a session starting on `device`, recording to disk with `source` ("control"
// or "monitor") when `recording` is given; the recording's failure text otherwise. `files` must
// outlive the recording.
[[nodiscard]] Result<SharedTrafficBuffer> new_session_buffer(os::Files& files, os::Random& random,
                                                            const std::optional<RecordingOptions>& recording,
                                                            const Device& device, std::string_view source);

// Takes records out of a live session's buffer: up to 128 while its worker runs, up to 1024 once it
// has ended (which also finishes its recording first). "Traffic queue unavailable." when the
// buffer's lock is unusable; then nothing is drained. The caller holds the `SerialState` lock.
[[nodiscard]] Result<PollResult> drain_session(SessionParts& parts);

// Ends a session taken out of the state: sets its stop flag, joins its worker (a failure of the
// worker is ignored), then drops its shares; the last share of the buffer finishes the recording.
void stop_session(SessionSlot slot);

// Command `poll_serial`: the records of the session `session_id`. When its worker has ended, this
// poll delivers the rest (up to 1024 records, `active` false) and retires the session.
// Errors: "Serial state unavailable.", "The serial session is closed.", "Traffic queue unavailable.".
[[nodiscard]] Result<PollResult> poll_serial(SerialState& state, std::uint64_t session_id);

// Command `disconnect_serial`: stops the session `session_id`, waits for its worker (holding only
// the state's lock), and answers its final records (up to 1024, `active` false); the slot becomes
// idle. Same errors as `poll_serial`; after "Traffic queue unavailable." the session stays in the
// slot without its worker.
[[nodiscard]] Result<PollResult> disconnect_serial(SerialState& state, std::uint64_t session_id);

}  // namespace wren
