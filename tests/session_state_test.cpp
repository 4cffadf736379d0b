/*
 * Exercises the serial session state through scripted worker threads. Each test builds a session
 * the way a real start would and installs it in the SerialState's single slot. It then drives
 * poll_serial, disconnect_serial, stop_session and end_current_session against that session. The
 * worker and the test share a stop flag and a traffic buffer, so the helpers check the slot under
 * its lock until records appear or the worker ends. The tests cover id numbering, the 128-record
 * poll batch, retiring an ended or failed worker, the error texts for closed sessions and unusable
 * locks, and the release of each shared handle on stop.
 */
#include "serial/session_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "fakes/fake_serial_port.hpp"

namespace wren {
namespace {

using namespace std::chrono_literals;

// What a scripted worker does before it ends.
struct Script {
  std::size_t records = 0;              // pushed at once
  std::optional<std::string> issue = std::nullopt;  // posted after the records
  bool wait_for_stop = true;            // else it ends on its own
  bool fail = false;                    // ends by throwing
  bool fail_under_buffer_lock = false;  // throws while holding the buffer's lock
};

// Pushes one received record whose single payload byte is the sequence truncated to 8 bits; for
// example, sequence 300 gives byte 44. The tests only read the sequence field.
void push_rx(TrafficBuffer& buffer, std::uint64_t sequence) {
  const std::uint8_t bytes[] = {static_cast<std::uint8_t>(sequence)};
  buffer.push_record(sequence, 0.0, Direction::rx, bytes, 1, std::nullopt);
}

// Starts a session the way the starts do: id drawn, stop flag and buffer shared with a worker
// thread, the slot installed over an idle one.
std::uint64_t start_scripted(SerialState& state, Script script, bool control = false,
                             std::optional<Recorder> recorder = std::nullopt,
                             Receiver<SendRequest>* send_receiver = nullptr) {
  // The id is drawn before the worker exists, as in a real start, so a start that fails after this
  // point has still used up its id.
  const std::uint64_t id = state.draw_session_id();
  auto stop = std::make_shared<StopFlag>();
  SharedTrafficBuffer buffer = new_traffic_buffer(std::move(recorder));
  // The lambda copies the script and the shared_ptrs to the stop flag and the buffer, so the
  // worker keeps both alive until it ends. The use_count checks later expect that share to be
  // released.
  auto worker = WorkerThread::spawn("wren-test-worker", [stop, buffer, script] {
    for (std::uint64_t sequence = 1; sequence <= script.records; ++sequence) {
      (void)buffer->with_locked([&](TrafficBuffer& b) { push_rx(b, sequence); });
    }
    // The issue is posted only after every record has been pushed, so it follows all of them in
    // the buffer.
    if (script.issue) (void)buffer->with_locked([&](TrafficBuffer& b) { b.post_issue(*script.issue); });
    // The throw leaves with_locked while the buffer's lock is held, which makes that lock unusable
    // for later callers; the "Traffic queue unavailable" test depends on this.
    if (script.fail_under_buffer_lock) {
      (void)buffer->with_locked([](TrafficBuffer&) { throw std::runtime_error("worker failed under the lock"); });
    }
    while (script.wait_for_stop && !stop->is_set()) std::this_thread::sleep_for(1ms);
    // Throwing after the stop wait lets a session end with a failed worker that a disconnect, a
    // poll or stop_session still has to join.
    if (script.fail) throw std::runtime_error("worker failed");
  });
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a void function and this
  // helper returns the id.
  EXPECT_TRUE(worker.has_value());
  // with_slot runs the body under the state lock and returns true, or returns false without
  // running it once that lock is unusable, as the state-lock test shows.
  const bool usable = state.with_slot([&](SessionSlot& slot) {
    EXPECT_TRUE(std::holds_alternative<IdleSlot>(slot));
    // The parts take ownership of the worker handle, so only whoever holds the slot can later join
    // it.
    SessionParts parts{stop, buffer, id, std::move(*worker)};
    if (control) {
      // The tests never send, so a small capacity is enough. The receiver is handed back so a test
      // can see the channel close once the slot's sender is dropped.
      auto [sender, receiver] = make_channel<SendRequest>(4);
      if (send_receiver) *send_receiver = std::move(receiver);
      slot = ControlSession{std::move(sender), std::move(parts),
                            testing::FakeSerialLine::waker_of(std::make_shared<testing::FakeSerialLine>())};
    } else {
      slot = MonitorSession{std::move(parts)};
    }
  });
  EXPECT_TRUE(usable);
  return id;
}

// Waits until the session's worker has finished by itself (without joining it).
void wait_for_worker_end(SerialState& state) {
  // Checks the slot every 1 ms. An idle slot, or a slot without parts, counts as not running, so
  // the loop also ends if the session was retired meanwhile.
  for (;;) {
    bool running = false;
    EXPECT_TRUE(state.with_slot([&](SessionSlot& slot) {
      const SessionParts* parts = session_parts(slot);
      running = parts != nullptr && worker_running(*parts);
    }));
    if (!running) return;
    std::this_thread::sleep_for(1ms);
  }
}

// Waits until `count` records are in the session's buffer.
void wait_for_records(SerialState& state, std::size_t count) {
  // Requires a session in the slot, because session_parts is dereferenced without a check.
  for (;;) {
    std::size_t size = 0;
    EXPECT_TRUE(state.with_slot([&](SessionSlot& slot) {
      (void)session_parts(slot)->buffer->with_locked([&](TrafficBuffer& b) { size = b.size(); });
    }));
    if (size >= count) return;
    std::this_thread::sleep_for(1ms);
  }
}

bool slot_is_idle(SerialState& state) {
  bool idle = false;
  EXPECT_TRUE(state.with_slot([&](SessionSlot& slot) { idle = std::holds_alternative<IdleSlot>(slot); }));
  return idle;
}

// Id 1 is drawn and thrown away, so the scripted start gets 2 and a poll for 1 answers closed.
// After 2 is disconnected, a control session gets 3, so the counter carries on across session
// kinds and the hole is not reused.
TEST(SessionState, IdsStartAtOneAndAFailedStartLeavesAHole) {
  SerialState state;
  EXPECT_EQ(state.draw_session_id(), 1u);  // a start that then failed
  const std::uint64_t id = start_scripted(state, Script{});
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(poll_serial(state, 1).error(), "The serial session is closed.");
  ASSERT_TRUE(disconnect_serial(state, id).has_value());
  EXPECT_EQ(start_scripted(state, Script{}, /*control=*/true), 3u);
  ASSERT_TRUE(disconnect_serial(state, 3).has_value());
}

TEST(SessionState, IdleOrStaleIdAnswersClosedAndLeavesTheSessionRunning) {
  SerialState state;
  EXPECT_EQ(poll_serial(state, 1).error(), "The serial session is closed.");
  EXPECT_EQ(disconnect_serial(state, 1).error(), "The serial session is closed.");

  const std::uint64_t id = start_scripted(state, Script{.records = 3});
  wait_for_records(state, 3);
  // With id 1 the list is 0, 2 and 0. Each stale id must answer closed without disturbing the
  // running session, which the poll below confirms.
  for (const std::uint64_t other : {std::uint64_t{0}, id + 1, id - 1}) {
    EXPECT_EQ(poll_serial(state, other).error(), "The serial session is closed.");
    EXPECT_EQ(disconnect_serial(state, other).error(), "The serial session is closed.");
  }
  auto result = poll_serial(state, id);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->records.size(), 3u);
  EXPECT_TRUE(result->active);
  ASSERT_TRUE(disconnect_serial(state, id).has_value());
}

TEST(SessionState, RunningPollTakes128AndDisconnectTheRestInOneAnswer) {
  SerialState state;
  const std::uint64_t id = start_scripted(state, Script{.records = 1000});
  wait_for_records(state, 1000);

  // A running session hands out at most 128 records per poll: of the 1000 waiting, this poll takes
  // sequences 1 to 128 and the session stays active.
  auto polled = poll_serial(state, id);
  ASSERT_TRUE(polled.has_value());
  EXPECT_EQ(polled->records.size(), 128u);
  EXPECT_TRUE(polled->active);
  EXPECT_FALSE(slot_is_idle(state));

  // Disconnect drains the rest in one answer with no batch limit: 1000 − 128 = 872 records
  // starting at sequence 129. The slot then goes idle.
  auto last = disconnect_serial(state, id);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->records.size(), 872u);
  EXPECT_EQ(last->records.front().sequence, 129u);
  EXPECT_FALSE(last->active);
  EXPECT_TRUE(slot_is_idle(state));
  // The slot is idle now, so the same id answers closed.
  EXPECT_EQ(disconnect_serial(state, id).error(), "The serial session is closed.");
}

TEST(SessionState, DisconnectWithThousandWaitingReturnsAll) {
  SerialState state;
  const std::uint64_t id = start_scripted(state, Script{.records = 1000});
  wait_for_records(state, 1000);
  // With no poll before it, the disconnect returns all 1000 records, so the 128 cap does not apply
  // to disconnect.
  auto last = disconnect_serial(state, id);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->records.size(), 1000u);
}

struct EndedCase {
  const char* name;
  bool fail;
};

class SessionStateEnded : public ::testing::TestWithParam<EndedCase> {};

TEST_P(SessionStateEnded, PollAfterTheWorkerEndedDeliversTheRestAndRetiresTheSession) {
  SerialState state;
  const std::uint64_t id = start_scripted(
      state, Script{.records = 1024, .issue = "Serial connection ended. Input/output error (os error 5)",
                    .wait_for_stop = false, .fail = GetParam().fail});
  // Waits without joining, so the poll itself has to notice that the worker ended.
  wait_for_worker_end(state);

  // Whether the worker returned or threw, a single poll after its end returns all 1024 records
  // despite the cap. It reports inactive, carries the posted issue as its error and retires the
  // slot, so the next poll answers closed.
  auto result = poll_serial(state, id);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->records.size(), 1024u);
  EXPECT_FALSE(result->active);
  EXPECT_EQ(result->error, "Serial connection ended. Input/output error (os error 5)");
  EXPECT_TRUE(slot_is_idle(state));
  EXPECT_EQ(poll_serial(state, id).error(), "The serial session is closed.");
}

// The third argument names each instance after its case, so the two show up as returned and
// failed.
INSTANTIATE_TEST_SUITE_P(Cases, SessionStateEnded,
                         ::testing::Values(EndedCase{"returned", false}, EndedCase{"failed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionState, DisconnectOfAnEndedWorkerStillReturnsItsRecordsAndFinalRecording) {
  SerialState state;
  auto status = std::make_shared<PoisonMutex<RecordingStatus>>(
      RecordingStatus{"/rec/Wrenport-aaaaaa", RecordingState::recording, 0, 0, std::nullopt});
  auto [sender, receiver] = make_channel<RecordingEvent>(recording_queue_capacity);
  auto shared_receiver = std::make_shared<Receiver<RecordingEvent>>(std::move(receiver));
  // The writer thread counts events until recv fails once the channel closes. Only then does it
  // mark the status complete, with one file and bytes equal to the event count.
  auto writer = WorkerThread::spawn("wren-recording", [status, shared_receiver] {
    std::uint64_t events = 0;
    while (shared_receiver->recv()) ++events;
    (void)status->with_locked([&](RecordingStatus& s) {
      s.state = RecordingState::complete;
      s.files = 1;
      s.bytes = events;
    });
  });
  const std::uint64_t id = start_scripted(state, Script{.records = 5, .wait_for_stop = false}, false,
                                          Recorder(std::move(sender), status, std::move(*writer), "/rec/Wrenport-aaaaaa"));
  wait_for_worker_end(state);

  // The returned recording already shows complete, 1 file and 5 bytes, and the writer writes those
  // values only after its channel closes. So the disconnect's answer reflects a finished writer
  // that received 5 events.
  auto last = disconnect_serial(state, id);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->records.size(), 5u);
  EXPECT_FALSE(last->active);
  EXPECT_EQ(last->recording, (RecordingStatus{"/rec/Wrenport-aaaaaa", RecordingState::complete, 1, 5, std::nullopt}));
}

TEST(SessionState, UnusableBufferLockAnswersTrafficQueueUnavailableAndKeepsTheSlot) {
  SerialState state;
  const std::uint64_t id = start_scripted(state, Script{.wait_for_stop = false, .fail_under_buffer_lock = true});
  wait_for_worker_end(state);

  // The worker's throw left the buffer lock unusable. Poll answers with the buffer error and keeps
  // the session in the slot instead of retiring it.
  EXPECT_EQ(poll_serial(state, id).error(), "Traffic queue unavailable.");
  EXPECT_FALSE(slot_is_idle(state));
  // The disconnect fails with the same text, but it still takes and joins the worker; the parts
  // stay in the slot, so later calls give the same answer.
  EXPECT_EQ(disconnect_serial(state, id).error(), "Traffic queue unavailable.");
  EXPECT_TRUE(state.with_slot([&](SessionSlot& slot) {
    SessionParts* parts = session_parts(slot);
    ASSERT_NE(parts, nullptr);
    EXPECT_FALSE(parts->worker.has_value());  // the disconnect took and joined it
  }));
  EXPECT_EQ(poll_serial(state, id).error(), "Traffic queue unavailable.");
}

// A throw inside with_slot reaches the caller and leaves the state lock unusable. After that, poll
// and disconnect answer "Serial state unavailable." and with_slot returns false.
TEST(SessionState, UnusableStateLockAnswersSerialStateUnavailable) {
  SerialState state;
  EXPECT_THROW((void)state.with_slot([](SessionSlot&) { throw std::runtime_error("failed under the lock"); }),
               std::runtime_error);
  EXPECT_EQ(poll_serial(state, 1).error(), "Serial state unavailable.");
  EXPECT_EQ(disconnect_serial(state, 1).error(), "Serial state unavailable.");
  EXPECT_FALSE(state.with_slot([](SessionSlot&) {}));
}

TEST(SessionState, DisconnectStopsTheWorkerAndDropsTheSendQueue) {
  SerialState state;
  Receiver<SendRequest> receiver;
  const std::uint64_t id = start_scripted(state, Script{}, /*control=*/true, std::nullopt, &receiver);
  std::shared_ptr<StopFlag> stop;
  EXPECT_TRUE(state.with_slot([&](SessionSlot& slot) {
    ASSERT_TRUE(std::holds_alternative<ControlSession>(slot));
    stop = session_parts(slot)->stop;
    EXPECT_TRUE(worker_running(*session_parts(slot)));
  }));
  auto last = disconnect_serial(state, id);
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->active);
  EXPECT_TRUE(stop->is_set());
  // A use_count of 1 means only this test's copy is left: the disconnect destroyed the slot's
  // parts and joined the worker, whose lambda held the other share.
  EXPECT_EQ(stop.use_count(), 1);  // the slot's and the worker's shares are gone
  // Dropping the ControlSession's sender closes the channel, so the receiver reports closed rather
  // than empty.
  EXPECT_EQ(receiver.try_recv().error(), RecvError::closed);
}

TEST(SessionState, StopSessionOfIdleDoesNothingAndOfASessionJoinsAFailedWorker) {
  stop_session(IdleSlot{});
  SerialState state;
  const std::uint64_t id = start_scripted(state, Script{.fail = true});
  SessionSlot taken;
  // Swaps the session out under the lock and leaves the slot idle, so stop_session works on the
  // taken value outside the lock.
  EXPECT_TRUE(state.with_slot([&](SessionSlot& slot) { taken = std::exchange(slot, IdleSlot{}); }));
  SharedStopFlag stop = session_parts(taken)->stop;
  EXPECT_EQ(session_parts(taken)->id, id);
  // The worker throws after it sees the stop flag. stop_session still sets the flag, joins the
  // worker and releases its share, leaving only the test's copy.
  stop_session(std::move(taken));
  EXPECT_TRUE(stop->is_set());
  EXPECT_EQ(stop.use_count(), 1);
}

TEST(SessionState, DestroyingTheStateEndsItsSession) {
  SharedStopFlag stop;
  {
    SerialState state;
    (void)start_scripted(state, Script{});  // a worker that runs until asked to stop
    EXPECT_TRUE(state.with_slot([&](SessionSlot& slot) { stop = session_parts(slot)->stop; }));
  }
  // The state was destroyed at the end of the scope. The flag being set and a count of 1 show that
  // destruction stopped and joined the running worker.
  EXPECT_TRUE(stop->is_set());
  EXPECT_EQ(stop.use_count(), 1);
}

TEST(SessionState, EndingTheCurrentSessionStopsItAndLeavesTheStateIdleForTheNext) {
  SerialState state;
  Receiver<SendRequest> receiver;
  const std::uint64_t id = start_scripted(state, Script{}, /*control=*/true, std::nullopt, &receiver);
  SharedStopFlag stop;
  EXPECT_TRUE(state.with_slot([&](SessionSlot& slot) { stop = session_parts(slot)->stop; }));
  // Stops the session the way a disconnect does but returns no answer. The id stays used, so the
  // next start gets id + 1.
  state.end_current_session();
  EXPECT_TRUE(stop->is_set());
  EXPECT_EQ(stop.use_count(), 1);
  EXPECT_EQ(receiver.try_recv().error(), RecvError::closed);
  EXPECT_TRUE(slot_is_idle(state));
  EXPECT_EQ(poll_serial(state, id).error(), serial_session_closed_text);
  state.end_current_session();  // idle: nothing to end
  EXPECT_EQ(start_scripted(state, Script{}), id + 1);
}

TEST(SessionState, PollsDuringTrafficLoseNothingTheRingKept) {
  // A worker pushes while the front end polls; every record arrives once, in order, or is counted.
  SerialState state;
  constexpr std::uint64_t total = 20000;
  // Built by hand rather than through start_scripted, so the worker sees no stop flag and ends on
  // its own after its last push.
  const std::uint64_t id = state.draw_session_id();
  auto stop = std::make_shared<StopFlag>();
  SharedTrafficBuffer buffer = new_traffic_buffer(std::nullopt);
  auto worker = WorkerThread::spawn("wren-test-worker", [buffer] {
    for (std::uint64_t sequence = 1; sequence <= total; ++sequence) {
      (void)buffer->with_locked([&](TrafficBuffer& b) { push_rx(b, sequence); });
    }
  });
  ASSERT_TRUE(state.with_slot(
      [&](SessionSlot& slot) { slot = MonitorSession{SessionParts{stop, buffer, id, std::move(*worker)}}; }));
  // Dropping the test's share leaves the slot and the worker as the buffer's only owners.
  buffer.reset();

  std::uint64_t received = 0;
  std::uint64_t previous = 0;
  std::uint64_t dropped = 0;
  for (;;) {
    // Polls made while the worker runs return up to 128 records each. Once the worker has ended, a
    // poll returns the rest with active false and retires the slot, which ends the loop.
    auto result = poll_serial(state, id);
    ASSERT_TRUE(result.has_value());
    for (const Record& record : result->records) {
      // Sequences must rise strictly across polls. Gaps are allowed only for records the ring
      // overwrote, and those are counted in dropped.
      ASSERT_GT(record.sequence, previous);
      previous = record.sequence;
    }
    received += result->records.size();
    // dropped is assigned, not summed, so each answer carries the session's running total, as the
    // final check needs.
    dropped = result->dropped;
    if (!result->active) break;
  }
  // The last record, 20000, must arrive, so the newest record is never one of the dropped ones.
  EXPECT_EQ(previous, total);
  EXPECT_EQ(received + dropped, total);
  EXPECT_TRUE(slot_is_idle(state));
}

}  // namespace
}  // namespace wren
