/*
 * Exercises TrafficBuffer, which keeps captured records in a bounded ring for polls. When given a
 * Recorder, it also sends each record, capture-gap change and new issue as events over a bounded
 * channel to a writer thread. ScriptedWriter plays that thread, so a test can hold it back to fill
 * the queue, or make it throw once its queue has closed. drain_buffer is the poll: its limit and
 * running flag decide how many records come out. After an ended drain the recorder has finished,
 * and the writer has taken every queued event. Each result carries a copy of the recording status,
 * and the tests check the state it reports after an overflow or a writer failure.
 */
#include "recording/traffic_buffer.hpp"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace wren {
namespace {

// Used to show that the reported loss saturates at the maximum instead of wrapping.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

std::vector<std::uint8_t> payload(std::size_t size, std::uint8_t fill = 0xAB) {
  return std::vector<std::uint8_t>(size, fill);
}

// A recording writer played by the test: it waits until `release` is fulfilled (a writer that has
// fallen behind), then takes every event until the queue closes, and finally marks the status
// complete as the real writer does.
struct ScriptedWriter {
  // Starts in the recording state with no error. The writer sets complete only after its receive
  // loop ends, so complete shows the queue was closed and emptied.
  SharedRecordingStatus status = std::make_shared<PoisonMutex<RecordingStatus>>(
      RecordingStatus{"/rec/Wrenport-abc123", RecordingState::recording, 0, 0, std::nullopt});
  // Gate for the writer thread; it takes no event until this promise is fulfilled.
  std::promise<void> release;
  std::mutex mutex;
  std::vector<RecordingEvent> events;
  bool fail_at_end = false;

  // Its future is taken here, so start may be called only once per ScriptedWriter. With released
  // false the thread stays at the gate, and the test must fulfil release itself.
  Recorder start(bool released = true) {
    auto [sender, receiver] = make_channel<RecordingEvent>(recording_queue_capacity);
    auto gate = std::make_shared<std::shared_future<void>>(release.get_future().share());
    auto shared_receiver = std::make_shared<Receiver<RecordingEvent>>(std::move(receiver));
    if (released) release.set_value();
    auto thread = WorkerThread::spawn("wren-recording", [this, gate, shared_receiver] {
      gate->wait();
      // recv gives nothing once the channel is closed and empty, which ends the loop. The mutex
      // keeps taken() on the test thread from reading events while they are appended.
      while (auto event = shared_receiver->recv()) {
        std::lock_guard guard(mutex);
        events.push_back(std::move(*event));
      }
      // Throwing leaves the status in the recording state; drain_buffer then reports the recording
      // as failed.
      if (fail_at_end) throw std::runtime_error("writer failed");
      (void)status->with_locked([](RecordingStatus& s) { s.state = RecordingState::complete; });
    });
    return Recorder(std::move(sender), status, std::move(*thread), "/rec/Wrenport-abc123");
  }

  // Returns a copy under the lock. It holds every event only after a drain has finished the
  // writer.
  std::vector<RecordingEvent> taken() {
    std::lock_guard guard(mutex);
    return events;
  }
};

void push(TrafficBuffer& buffer, std::uint64_t sequence, std::size_t size = 3) {
  const auto bytes = payload(size);
  // The timestamp is the sequence number and the payload is size bytes of 0xAB, with no status
  // value.
  buffer.push_record(sequence, static_cast<double>(sequence), Direction::rx, bytes, size, std::nullopt);
}

TEST(TrafficBuffer, EmptyPayloadAddsNothingAndSendsNothing) {
  ScriptedWriter writer;
  TrafficBuffer buffer(writer.start());
  // A payload of no bytes is neither stored in the ring nor sent to the writer.
  buffer.push_record(1, 0.0, Direction::tx, {}, 0, std::nullopt);
  EXPECT_EQ(buffer.size(), 0u);
  const PollResult result = buffer.drain_buffer(ended_drain_max, false);
  EXPECT_TRUE(result.records.empty());
  EXPECT_EQ(result.dropped, 0u);
  EXPECT_TRUE(writer.taken().empty());
}

TEST(TrafficBuffer, RecordKeepsEveryFieldAndCopiesThePayload) {
  TrafficBuffer buffer(std::nullopt);
  std::vector<std::uint8_t> bytes{1, 2, 3};
  // The fifth argument is kept as given, in the Record's last field, even though it differs from
  // the three bytes passed; 0xC0000011 lands in the field before it.
  buffer.push_record(7, 12.5, Direction::tx, bytes, 5, 0xC0000011u);
  // The record taken later still reads 1, 2, 3, so the push stored its own copy.
  bytes[0] = 99;  // the ring holds its own copy
  // There is no recorder, so the result carries no recording status.
  const PollResult result = buffer.drain_buffer(running_drain_max, true);
  ASSERT_EQ(result.records.size(), 1u);
  EXPECT_EQ(result.records[0], (Record{7, 12.5, Direction::tx, {1, 2, 3}, 0xC0000011u, 5}));
  EXPECT_TRUE(result.active);
  EXPECT_FALSE(result.recording.has_value());
  EXPECT_FALSE(result.error.has_value());
}

// The bytes are copied once: the recording's event and the record a poll takes are one payload,
// equal to what was pushed.
TEST(TrafficBuffer, RecordingEventSharesTheRingEntrysBytes) {
  ScriptedWriter writer;
  TrafficBuffer buffer(writer.start());
  std::vector<std::uint8_t> bytes{4, 5, 6};
  buffer.push_record(1, 0.0, Direction::rx, bytes, 3, std::nullopt);
  bytes[0] = 99;
  const PollResult result = buffer.drain_buffer(ended_drain_max, false);
  const auto events = writer.taken();
  ASSERT_EQ(result.records.size(), 1u);
  ASSERT_EQ(events.size(), 1u);
  const Payload& recorded = std::get<Record>(events[0]).bytes;
  EXPECT_EQ(recorded, (std::vector<std::uint8_t>{4, 5, 6}));
  // Equal data pointers show the ring entry and the event share one buffer.
  EXPECT_EQ(recorded.data(), result.records[0].bytes.data());
}

TEST(TrafficBuffer, RingDropsOldestButRecordingSeesEveryRecord) {
  ScriptedWriter writer;
  TrafficBuffer buffer(writer.start());
  // 1025 pushes into a ring of 1024 evict only sequence 1. The writer was released, so it still
  // receives all 1025 events.
  for (std::uint64_t sequence = 1; sequence <= 1025; ++sequence) push(buffer, sequence);
  EXPECT_EQ(buffer.size(), 1024u);
  EXPECT_EQ(buffer.dropped(), 1u);

  // With ended_drain_max the whole ring comes out, oldest first, and the recorder is finished.
  const PollResult result = buffer.drain_buffer(ended_drain_max, false);
  ASSERT_EQ(result.records.size(), 1024u);
  EXPECT_EQ(result.records.front().sequence, 2u);
  EXPECT_EQ(result.records.back().sequence, 1025u);
  EXPECT_EQ(result.dropped, 1u);

  const auto events = writer.taken();  // the drain finished the writer, so all are in
  ASSERT_EQ(events.size(), 1025u);
  EXPECT_EQ(std::get<Record>(events.front()).sequence, 1u);
  EXPECT_EQ(std::get<Record>(events.back()).sequence, 1025u);
}

// waiting records are pushed, then a drain is expected to take taken records and leave left in the
// ring.
struct DrainCase {
  std::size_t waiting;
  bool running;
  std::size_t taken;
  std::size_t left;
};

class TrafficBufferDrain : public ::testing::TestWithParam<DrainCase> {};

TEST_P(TrafficBufferDrain, TakesTheOldestUpToItsLimit) {
  const DrainCase c = GetParam();
  TrafficBuffer buffer(std::nullopt);
  for (std::uint64_t sequence = 1; sequence <= c.waiting; ++sequence) push(buffer, sequence);
  const PollResult result = buffer.drain_buffer(c.running ? running_drain_max : ended_drain_max, c.running);
  EXPECT_EQ(result.records.size(), c.taken);
  EXPECT_EQ(buffer.size(), c.left);
  EXPECT_EQ(result.active, c.running);
  if (c.taken > 0) {
    EXPECT_EQ(result.records.front().sequence, 1u);
  }
}

// A running drain takes at most 128 records: 1024 leaves 896 and 129 leaves 1. An ended drain
// takes all 1024. An empty ring gives nothing.
INSTANTIATE_TEST_SUITE_P(Cases, TrafficBufferDrain,
                         ::testing::Values(DrainCase{1024, true, 128, 896}, DrainCase{1024, false, 1024, 0},
                                           DrainCase{5, true, 5, 0}, DrainCase{0, false, 0, 0},
                                           DrainCase{129, true, 128, 1}));

struct DroppedCase {
  std::size_t overflowed;  // records beyond the ring's capacity
  std::uint64_t gap;
  std::uint64_t expected;
};

class TrafficBufferDropped : public ::testing::TestWithParam<DroppedCase> {};

// The reported loss adds the ring's drops to the capture gap and saturates: 2 + 5 = 7, 1 + (max -
// 1) and 3 + (max - 3) reach max exactly, and 1 + max stays at max.
TEST_P(TrafficBufferDropped, AddsRingDropsAndCaptureLossSaturating) {
  const DroppedCase c = GetParam();
  TrafficBuffer buffer(std::nullopt);
  for (std::uint64_t sequence = 1; sequence <= traffic_ring_capacity + c.overflowed; ++sequence) push(buffer, sequence);
  buffer.note_capture_gap(c.gap);
  EXPECT_EQ(buffer.drain_buffer(running_drain_max, true).dropped, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrafficBufferDropped,
                         ::testing::Values(DroppedCase{2, 5, 7}, DroppedCase{0, 0, 0}, DroppedCase{1, u64_max, u64_max},
                                           DroppedCase{1, u64_max - 1, u64_max}, DroppedCase{3, u64_max - 3, u64_max}));

// Posting the same issue twice in a row reaches the writer once. A different issue in between lets
// the same text through again. Each poll's error is the latest issue posted.
TEST(TrafficBuffer, SameIssueReachesTheRecordingOnceAndPollsShowTheLatest) {
  ScriptedWriter writer;
  TrafficBuffer buffer(writer.start());
  buffer.post_issue("Port lost.");
  buffer.post_issue("Port lost.");
  EXPECT_EQ(buffer.drain_buffer(running_drain_max, true).error, "Port lost.");
  buffer.post_issue("Port back.");
  EXPECT_EQ(buffer.drain_buffer(running_drain_max, true).error, "Port back.");
  buffer.post_issue("Port lost.");
  EXPECT_EQ(buffer.drain_buffer(ended_drain_max, false).error, "Port lost.");

  const std::vector<RecordingEvent> expected{CaptureIssueEvent{"Port lost."}, CaptureIssueEvent{"Port back."},
                                             CaptureIssueEvent{"Port lost."}};
  EXPECT_EQ(writer.taken(), expected);
}

TEST(TrafficBuffer, ChangedCaptureGapReachesTheRecordingInOrderWithRecords) {
  ScriptedWriter writer;
  TrafficBuffer buffer(writer.start());
  // A gap is sent only when it differs from the stored count, which starts at 0; the second 4
  // below is dropped for the same reason.
  buffer.note_capture_gap(0);  // equal to the stored count: nothing
  push(buffer, 1);
  buffer.note_capture_gap(4);
  buffer.note_capture_gap(4);
  buffer.post_issue("Capture lost 4 records.");
  buffer.note_capture_gap(9);
  (void)buffer.drain_buffer(ended_drain_max, false);

  const auto events = writer.taken();
  // Gaps and issues travel on the same channel as records, so the writer sees them in call order.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<Record>(events[0]).sequence, 1u);
  EXPECT_EQ(std::get<CaptureGapEvent>(events[1]).dropped, 4u);
  EXPECT_EQ(std::get<CaptureIssueEvent>(events[2]).message, "Capture lost 4 records.");
  EXPECT_EQ(std::get<CaptureGapEvent>(events[3]).dropped, 9u);
}

// Without a recorder the gap is still stored and shows up in the poll's loss count.
TEST(TrafficBuffer, CaptureGapIsRememberedWithoutARecording) {
  TrafficBuffer buffer(std::nullopt);
  buffer.note_capture_gap(12);
  EXPECT_EQ(buffer.gap(), 12u);
  const PollResult result = buffer.drain_buffer(running_drain_max, true);
  EXPECT_EQ(result.dropped, 12u);
  EXPECT_FALSE(result.recording.has_value());
}

TEST(TrafficBuffer, FullQueueEndsTheRecordingWithoutBlockingAndPollsReportOverflow) {
  ScriptedWriter writer;
  TrafficBuffer buffer(writer.start(/*released=*/false));
  // The writer is held back, so the queue fills at recording_queue_capacity. The next push is
  // expected to mark an overflow instead of waiting, while the ring keeps taking records.
  for (std::uint64_t sequence = 1; sequence <= recording_queue_capacity + 10; ++sequence) push(buffer, sequence);
  ASSERT_TRUE(buffer.recorder()->overflow());
  EXPECT_EQ(buffer.size(), traffic_ring_capacity);  // the traffic itself went on

  // The poll already reports the recording as failed with the overflow text, while the writer is
  // still blocked.
  PollResult running = buffer.drain_buffer(running_drain_max, true);
  ASSERT_TRUE(running.recording.has_value());
  EXPECT_EQ(running.recording->state, RecordingState::failed);
  EXPECT_EQ(running.recording->error, std::string(recording_overflow_text));

  // Fulfilling the gate lets the writer drain the queue, so the ended drain below can finish it.
  writer.release.set_value();
  const PollResult ended = buffer.drain_buffer(ended_drain_max, false);
  EXPECT_EQ(ended.recording->state, RecordingState::failed);
  EXPECT_EQ(ended.recording->error, std::string(recording_overflow_text));
  EXPECT_EQ(ended.recording->directory, "/rec/Wrenport-abc123");
  // Only the copies change: the writer itself ended normally.
  (void)writer.status->with_locked([](RecordingStatus& s) {
    EXPECT_EQ(s.state, RecordingState::complete);
    EXPECT_FALSE(s.error.has_value());
  });
  // The writer got what was queued before the overflow and nothing after it.
  const auto events = writer.taken();
  // Sequences start at 1, so the writer received exactly records 1 to recording_queue_capacity;
  // the ten pushes after the overflow were not queued.
  ASSERT_EQ(events.size(), recording_queue_capacity);
  EXPECT_EQ(std::get<Record>(events.back()).sequence, recording_queue_capacity);
}

TEST(TrafficBuffer, QueueOfAnEndedWriterClosesTheLinkWithoutOverflow) {
  SharedRecordingStatus status = std::make_shared<PoisonMutex<RecordingStatus>>(
      RecordingStatus{"/rec/Wrenport-000000", RecordingState::limit_reached, 1, 100, std::nullopt});
  auto [sender, receiver] = make_channel<RecordingEvent>(recording_queue_capacity);
  // With the receiving end closed, the sends below fail, and the test expects that not to count as
  // overflow.
  receiver.close();  // the writer has ended and dropped its end
  TrafficBuffer buffer(
      Recorder(std::move(sender), status, std::move(*WorkerThread::spawn("wren-recording", [] {})), "/rec/Wrenport-000000"));
  push(buffer, 1);
  push(buffer, 2);
  EXPECT_FALSE(buffer.recorder()->overflow());
  const PollResult result = buffer.drain_buffer(running_drain_max, true);
  EXPECT_EQ(result.records.size(), 2u);
  // The poll passes on the writer's own limit_reached status unchanged.
  EXPECT_EQ(result.recording, (RecordingStatus{"/rec/Wrenport-000000", RecordingState::limit_reached, 1, 100, std::nullopt}));
}

TEST(TrafficBuffer, OverflowDoesNotHideALimitThatWasReachedFirst) {
  // Overflow only turns recording or complete into failed; limitReached and failed stay.
  for (const RecordingState state : {RecordingState::limit_reached, RecordingState::failed}) {
    ScriptedWriter writer;
    TrafficBuffer buffer(writer.start(/*released=*/false));
    for (std::uint64_t sequence = 1; sequence <= recording_queue_capacity + 1; ++sequence) push(buffer, sequence);
    (void)writer.status->with_locked([&](RecordingStatus& s) { s.state = state; });
    EXPECT_EQ(buffer.drain_buffer(running_drain_max, true).recording->state, state);
    // The gate is opened before the iteration ends, so the blocked writer can drain its queue.
    writer.release.set_value();
  }
}

TEST(TrafficBuffer, EndedDrainFinishesTheRecorderOnceAndKeepsTheFinalStatus) {
  ScriptedWriter writer;
  // The writer throws after its queue closes, so the first ended drain sees a failed writer.
  writer.fail_at_end = true;
  TrafficBuffer buffer(writer.start());
  push(buffer, 1);
  const PollResult first = buffer.drain_buffer(ended_drain_max, false);
  ASSERT_TRUE(first.recording.has_value());
  EXPECT_EQ(first.recording->state, RecordingState::failed);
  EXPECT_EQ(first.recording->error, std::string(recording_writer_failed_text));

  // A second finish must not mark the status again.
  (void)writer.status->with_locked([](RecordingStatus& s) {
    // Resetting the status by hand shows that a second ended drain reads it as it is and does not
    // mark it failed again.
    s.state = RecordingState::complete;
    s.error.reset();
  });
  const PollResult second = buffer.drain_buffer(ended_drain_max, false);
  EXPECT_EQ(second.recording->state, RecordingState::complete);
  EXPECT_FALSE(second.recording->error.has_value());
}

TEST(TrafficBuffer, WriterThatFailsWithTheStatusLockHeldLeavesThePollAFailedStatus) {
  auto status = std::make_shared<PoisonMutex<RecordingStatus>>(
      RecordingStatus{"/rec/Wrenport-XYZ789", RecordingState::recording, 2, 50, std::nullopt});
  auto [sender, receiver] = make_channel<RecordingEvent>(recording_queue_capacity);
  // The exception thrown inside with_locked leaves the status mutex poisoned.
  auto writer = WorkerThread::spawn("wren-recording", [status] {
    (void)status->with_locked([](RecordingStatus&) { throw std::runtime_error("failed under the lock"); });
  });
  // The writer fails before the Recorder exists, so nothing of the status can be read any more.
  while (!status->poisoned()) std::this_thread::yield();
  TrafficBuffer buffer(Recorder(std::move(sender), status, std::move(*writer), "/rec/Wrenport-XYZ789"));
  // The status cannot be read, so the poll builds a failed status from the directory given to the
  // Recorder and the writer-failed text.
  const PollResult result = buffer.drain_buffer(ended_drain_max, false);
  ASSERT_TRUE(result.recording.has_value());
  EXPECT_EQ(result.recording->directory, "/rec/Wrenport-XYZ789");
  EXPECT_EQ(result.recording->state, RecordingState::failed);
  EXPECT_EQ(result.recording->error, std::string(recording_writer_failed_text));
}

TEST(TrafficBuffer, ReleasingTheLastShareFinishesTheRecording) {
  ScriptedWriter writer;
  SharedTrafficBuffer buffer = new_traffic_buffer(writer.start());
  SharedTrafficBuffer worker_share = buffer;
  ASSERT_TRUE(buffer->with_locked([](TrafficBuffer& b) { push(b, 1); }));
  // Dropping one of two shares leaves the recording running.
  buffer.reset();
  (void)writer.status->with_locked([](RecordingStatus& s) { EXPECT_EQ(s.state, RecordingState::recording); });
  // Dropping the last share destroys the buffer, which finishes the recorder: the writer takes the
  // queued record and marks the status complete.
  worker_share.reset();  // the last share: the writer has been waited for
  (void)writer.status->with_locked([](RecordingStatus& s) { EXPECT_EQ(s.state, RecordingState::complete); });
  EXPECT_EQ(writer.taken().size(), 1u);
}

TEST(TrafficBuffer, NewBufferStartsEmpty) {
  // A new buffer starts with zero records, drops, sequence and gap, and no issue or recorder.
  SharedTrafficBuffer buffer = new_traffic_buffer(std::nullopt);
  ASSERT_TRUE(buffer->with_locked([](TrafficBuffer& b) {
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.dropped(), 0u);
    EXPECT_EQ(b.sequence(), 0u);
    EXPECT_EQ(b.gap(), 0u);
    EXPECT_FALSE(b.issue().has_value());
    EXPECT_FALSE(b.recorder().has_value());
  }));
}

}  // namespace
}  // namespace wren
