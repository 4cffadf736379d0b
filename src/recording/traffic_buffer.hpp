#pragma once

// The per-session traffic buffer: a ring of the newest records with its drop count, the latest
// issue text and capture-loss count, and the optional link to a recording writer.
//
// Ownership: a session's buffer is one `SharedTrafficBuffer`, shared by the session slot and the
// session's worker threads. Every operation of `TrafficBuffer` runs with its lock held, that is
// inside `buffer->with_locked(...)`; a `false` from `with_locked` means the lock is unusable (a
// thread failed while holding it): workers then skip what they were about to add. When the last
// share goes, the buffer is destroyed on that thread, which finishes its recording (waits for the
// writer thread).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.hpp"
#include "base/poison_mutex.hpp"
#include "base/worker_thread.hpp"
#include "lib/records.hpp"

namespace wren {

inline constexpr std::size_t traffic_ring_capacity = 1024;
inline constexpr std::size_t recording_queue_capacity = 2048;
inline constexpr std::size_t running_drain_max = 128;
inline constexpr std::size_t ended_drain_max = 1024;

inline constexpr std::string_view traffic_queue_unavailable_text = "Traffic queue unavailable.";
inline constexpr std::string_view recording_overflow_text =
    "Recording stopped because the disk writer could not keep up. Files written so far were kept.";
inline constexpr std::string_view recording_writer_failed_text = "The recording writer stopped unexpectedly.";

// One item of a recording queue; each becomes one line of a recording part.
struct CaptureGapEvent {
  std::uint64_t dropped = 0;
  bool operator==(const CaptureGapEvent&) const = default;
};
struct CaptureIssueEvent {
  std::string message;
  bool operator==(const CaptureIssueEvent&) const = default;
};
using RecordingEvent = std::variant<Record, CaptureGapEvent, CaptureIssueEvent>;

using SharedRecordingStatus = std::shared_ptr<PoisonMutex<RecordingStatus>>;

// The buffer's link to one recording writer (made by `start_recording`) that writes into
// `directory`. Move-only; destroying it finishes the recording.
class Recorder {
 public:
  Recorder(Sender<RecordingEvent> sender, SharedRecordingStatus status, WorkerThread writer, std::string directory);
  Recorder(Recorder&& other) noexcept;
  Recorder& operator=(Recorder&&) = delete;
  ~Recorder();

  // Hands an event to the writer without waiting. A full queue sets the overflow flag and closes
  // the sender for good; a queue whose writer has ended closes it too. Either way the event is lost.
  void send_to_recorder(RecordingEvent event);

  // Closes the sender and waits for the writer thread. A writer that failed leaves the status
  // failed with `recording_writer_failed_text`. A second call does nothing.
  void finish_recorder();

  // A copy of the shared status as a poll reports it: failed with `recording_overflow_text` once
  // the queue has overflowed (only the copy changes).
  [[nodiscard]] RecordingStatus status_for_poll() const;

  [[nodiscard]] bool overflow() const { return overflow_; }
  [[nodiscard]] const SharedRecordingStatus& status() const { return status_; }

 private:
  Sender<RecordingEvent> sender_;
  SharedRecordingStatus status_;
  std::optional<WorkerThread> writer_;
  bool overflow_ = false;
  std::string directory_;  // kept for a poll that meets an unusable status lock
};

// The state behind the buffer's lock.
class TrafficBuffer {
 public:
  explicit TrafficBuffer(std::optional<Recorder> recorder);
  TrafficBuffer(const TrafficBuffer&) = delete;
  TrafficBuffer& operator=(const TrafficBuffer&) = delete;

  // Adds one traffic record (an empty payload is ignored), copying its bytes once. With a recorder,
  // every non-empty record is handed to it, even when the ring drops its oldest entry to make room;
  // the recording's event shares the ring entry's bytes.
  void push_record(std::uint64_t sequence, double elapsed_ms, Direction direction, std::span<const std::uint8_t> bytes,
                   std::uint64_t transferred, std::optional<std::uint32_t> status);
  // Replaces the stored issue text; a changed text is handed to the recorder.
  void post_issue(std::string_view text);
  // Stores a capture process's cumulative loss count; a changed count is handed to the recorder.
  void note_capture_gap(std::uint64_t count);
  // Takes at most `max` of the oldest records. With `running` false the recording is finished
  // first, so the status copy is final.
  [[nodiscard]] PollResult drain_buffer(std::size_t max, bool running);

  // The last sequence number handed out by the Control I/O loop; only that loop changes it.
  [[nodiscard]] std::uint64_t& sequence() { return sequence_; }

  [[nodiscard]] std::size_t size() const { return ring_.size(); }
  [[nodiscard]] std::uint64_t dropped() const { return dropped_; }
  [[nodiscard]] const std::optional<std::string>& issue() const { return issue_; }
  [[nodiscard]] std::uint64_t gap() const { return gap_; }
  [[nodiscard]] const std::optional<Recorder>& recorder() const { return recorder_; }

 private:
  std::optional<Recorder> recorder_;
  std::deque<Record> ring_;
  std::optional<std::string> issue_;
  std::uint64_t dropped_ = 0;
  std::uint64_t sequence_ = 0;
  std::uint64_t gap_ = 0;
};

using SharedTrafficBuffer = std::shared_ptr<PoisonMutex<TrafficBuffer>>;

// A new buffer for a session, with its optional recording link. Called by the session starts.
[[nodiscard]] SharedTrafficBuffer new_traffic_buffer(std::optional<Recorder> recorder);

}  // namespace wren
