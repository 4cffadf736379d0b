/*
 * Implements the per-session traffic buffer and its link to one recording writer. Each pushed
 * record enters a bounded ring and is also handed to the writer's queue. Issue and gap changes are
 * handed on the same way. A drain after the session stops first finishes the recorder, so the
 * status it reports is final. An overflowed queue is kept only in `overflow_` and shows in the
 * poll copy, never in the shared status.
 */
#include "recording/traffic_buffer.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace wren {

// The directory comes from the caller, not the status: the writer may already have made the
// status lock unusable.
Recorder::Recorder(Sender<RecordingEvent> sender, SharedRecordingStatus status, WorkerThread writer,
                   std::string directory)
    : sender_(std::move(sender)), status_(std::move(status)), writer_(std::move(writer)), directory_(std::move(directory)) {}

// Resetting the source's writer handle leaves the moved-from Recorder with no thread to join when
// it is destroyed.
Recorder::Recorder(Recorder&& other) noexcept
    : sender_(std::move(other.sender_)),
      status_(std::move(other.status_)),
      writer_(std::move(other.writer_)),
      overflow_(other.overflow_),
      directory_(std::move(other.directory_)) {
  other.writer_.reset();
}

Recorder::~Recorder() { finish_recorder(); }

void Recorder::send_to_recorder(RecordingEvent event) {
  if (!sender_.is_open()) return;
  switch (sender_.try_send(std::move(event))) {
    case TrySend::sent:
      return;
    case TrySend::full:
      // Closing makes every later call return at the `is_open` check, so no event is written after
      // the lost one.
      overflow_ = true;
      sender_.close();
      return;
    case TrySend::closed:
      sender_.close();
      return;
  }
}

void Recorder::finish_recorder() {
  sender_.close();
  if (!writer_) return;
  // The handle is taken out and cleared before the join, so a second call, or the destructor after
  // an explicit finish, returns at the check above.
  WorkerThread writer = std::move(*writer_);
  writer_.reset();
  // A failed join forces the status to failed. If the status lock is unusable the update is
  // skipped, and `status_for_poll` still reports failure through its fallback.
  if (writer.join()) return;
  (void)status_->with_locked([](RecordingStatus& status) {
    status.state = RecordingState::failed;
    status.error = std::string(recording_writer_failed_text);
  });
}

RecordingStatus Recorder::status_for_poll() const {
  // Only a writer that failed while updating the status leaves its lock unusable; the counts are
  // then unknown, the outcome is not.
  RecordingStatus copy = status_->with_locked([](const RecordingStatus& status) { return status; })
                             .value_or(RecordingStatus{directory_, RecordingState::failed, 0, 0,
                                                       std::string(recording_writer_failed_text)});
  // Overflow overrides only recording and complete; a writer failure keeps its own error text.
  if (overflow_ && (copy.state == RecordingState::recording || copy.state == RecordingState::complete)) {
    copy.state = RecordingState::failed;
    copy.error = std::string(recording_overflow_text);
  }
  return copy;
}

TrafficBuffer::TrafficBuffer(std::optional<Recorder> recorder) : recorder_(std::move(recorder)) {}

void TrafficBuffer::push_record(std::uint64_t sequence, double elapsed_ms, Direction direction,
                                std::span<const std::uint8_t> bytes, std::uint64_t transferred,
                                std::optional<std::uint32_t> status) {
  if (bytes.empty()) return;
  // Example: with 1024 entries held, the next push drops the oldest entry and `dropped_` goes up
  // by one.
  if (ring_.size() >= traffic_ring_capacity) {
    ring_.pop_front();
    ++dropped_;
  }
  // The one copy of the payload: the recording's event shares it with the ring entry.
  Record record{sequence, elapsed_ms, direction, Payload(bytes), status, transferred};
  if (recorder_) recorder_->send_to_recorder(record);
  ring_.push_back(std::move(record));
}

void TrafficBuffer::post_issue(std::string_view text) {
  // An identical repeated text is not sent again; the first post is always sent, since no issue is
  // stored yet.
  if (recorder_ && (!issue_ || *issue_ != text)) recorder_->send_to_recorder(CaptureIssueEvent{std::string(text)});
  issue_ = std::string(text);
}

void TrafficBuffer::note_capture_gap(std::uint64_t count) {
  if (count != gap_ && recorder_) recorder_->send_to_recorder(CaptureGapEvent{count});
  gap_ = count;
}

PollResult TrafficBuffer::drain_buffer(std::size_t max, bool running) {
  if (!running && recorder_) recorder_->finish_recorder();

  PollResult result;
  const std::size_t n = std::min(max, ring_.size());
  result.records.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    result.records.push_back(std::move(ring_.front()));
    ring_.pop_front();
  }
  result.error = issue_;
  if (recorder_) result.recording = recorder_->status_for_poll();
  const std::uint64_t max_count = std::numeric_limits<std::uint64_t>::max();
  // The sum saturates: with `dropped_` 5 and `gap_` at the maximum minus 2, the maximum is
  // reported instead of wrapping.
  result.dropped = dropped_ > max_count - gap_ ? max_count : dropped_ + gap_;
  result.active = running;
  return result;
}

SharedTrafficBuffer new_traffic_buffer(std::optional<Recorder> recorder) {
  return std::make_shared<PoisonMutex<TrafficBuffer>>(std::move(recorder));
}

}  // namespace wren
