/*
 * Drives the serial control session from start to end. connect_serial_session checks the settings
 * and the device inventory, opens the port and starts a worker. send_serial queues a request and
 * hands back a wait, poll_serial drains the traffic records, and disconnect_serial returns a final
 * poll. ControlFakes runs the real session state on scripted inventory walks and scripted fake
 * lines. ControlSlot installs a slot whose worker never drains its queue, and ControlOnPty goes
 * through the sysfs device model to a pseudo-terminal. Each fixture's TearDown swaps the slot for
 * IdleSlot and stops the session it held.
 */
#include "serial/control.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "fakes/fake_port_devices.hpp"
#include "fakes/fake_serial_port.hpp"
#include "fakes/fake_sysfs_tree.hpp"
#include "fakes/pty_pair.hpp"
#include "os/linux/serial_device.hpp"
#include "os/linux/sysfs_port_devices.hpp"
#include "os/utf8.hpp"
#include "recording/recording_writer.hpp"
#include "support/test_support.hpp"
#include "windows_ports.hpp"

namespace wren {
namespace {

using namespace std::chrono_literals;
using testing::FakePortDevices;
using testing::FakeSerialLine;
using testing::FakeSerialPorts;
using testing::FakeWalk;

// The device that every fake listing reports. Its name and identity must match the listing on the
// inventory checks for a connect to succeed.
const Device com3{"COM3", "USB Serial Port", "USB\\VID_0403&PID_6001\\A1"};
// Settings that pass every check, in the order baud, data bits, parity, stop bits, flow control.
const Settings good{115200, 8, "none", 1, "none"};

// Builds one scripted inventory walk that lists just this device, with its texts turned into
// UTF-16 for the fake port entry. The leading and trailing optional errors stay unset, so the walk
// succeeds.
FakeWalk walk_listing(const Device& device) {
  return FakeWalk{std::nullopt,
                  {testing::fake_com_port(os::utf16_from_utf8(device.name), os::utf16_from_utf8(device.identity),
                                          os::utf16_from_utf8(device.label))},
                  std::nullopt};
}

// Both conversions copy each char as one byte, with no encoding step between text and bytes.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Polls until `done` holds for everything collected so far (or 5 s pass); answers the records.
struct Collected {
  std::vector<Record> records;
  // Holds the latest successful poll. It stays empty when the very first poll fails.
  std::optional<PollResult> last;
  std::string error;  // a poll's error text, when one came
};

Collected poll_until(SerialState& state, std::uint64_t id, const std::function<bool(const Collected&)>& done) {
  Collected collected;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    // A failing poll ends the collection at once and keeps its text. Records gathered before it
    // stay in the result.
    auto result = poll_serial(state, id);
    if (!result) {
      collected.error = result.error();
      return collected;
    }
    for (auto& record : result->records) collected.records.push_back(std::move(record));
    collected.last = std::move(*result);
    // Collection also stops once a poll reports the session inactive. A test that waits for the
    // end therefore passes a done that never holds.
    if (done(collected) || !collected.last->active) return collected;
    std::this_thread::sleep_for(2ms);
  }
  // Running out of time records a test failure but still returns whatever was gathered.
  ADD_FAILURE() << "poll_until gave up";
  return collected;
}

// The real session state and traffic buffer on a scripted device set and scripted ports.
class ControlFakes : public ::testing::Test {
 protected:
  // std::exchange leaves the slot idle before stop_session runs on the old session. The result is
  // ignored because a test may have left the state unusable.
  void TearDown() override {
    (void)state.with_slot([](SessionSlot& slot) { stop_session(std::exchange(slot, IdleSlot{})); });
  }

  std::expected<std::uint64_t, std::string> connect(const Settings& settings = good,
                                                    const std::optional<RecordingOptions>& recording = std::nullopt) {
    return connect_serial_session(state, platform, com3, settings, recording);
  }

  // A successful connect on a new fake line whose idle reads wait `idle_wait` each.
  std::shared_ptr<FakeSerialLine> connected(std::uint64_t expected_id = 1, std::chrono::milliseconds idle_wait = 1ms) {
    auto line = std::make_shared<FakeSerialLine>();
    line->set_idle_wait(idle_wait);
    // A connect walks the inventory twice, before the open and after it, so each walk needs its
    // own scripted listing.
    devices.script_walk(walk_listing(com3));
    devices.script_walk(walk_listing(com3));
    ports.script_open(line);
    auto id = connect();
    // This is a non-fatal check, so a failed connect still hands the line back to the caller.
    EXPECT_EQ(id, expected_id);
    return line;
  }

  SessionParts* live_parts() {
    SessionParts* parts = nullptr;
    // The pointer points into the session held in the slot. It is null when the slot holds no
    // session.
    EXPECT_TRUE(state.with_slot([&](SessionSlot& slot) { parts = session_parts(slot); }));
    return parts;  // stable while the test alone changes the slot
  }

  std::expected<void, std::string> send_and_wait(std::uint64_t id, std::string_view text) {
    // send_serial answers at once with either a refusal or a wait. Calling the wait blocks until
    // the worker has handled the request and gives its outcome.
    auto wait = send_serial(state, id, bytes_of(text));
    if (!wait) return std::unexpected(wait.error());
    return (*wait)();
  }

  FakePortDevices devices;
  FakeSerialPorts ports;
  std::unique_ptr<os::Files> files = os::make_system_files();
  std::unique_ptr<os::Random> random = os::make_system_random();
  // platform refers to the members declared above it, so they are built first and outlive it.
  ControlPlatform platform{devices, ports, *files, *random};
  SerialState state;
};

TEST_F(ControlFakes, ConnectOpensTheListedPortWithItsSettingsAndA40msTimeOut) {
  auto line = std::make_shared<FakeSerialLine>();
  devices.script_walk(walk_listing(com3));
  devices.script_walk(walk_listing(com3));
  ports.script_open(line);
  // Every setting gets a non-default value, to show each one is carried into the matching os enum.
  auto id = connect(Settings{250000, 7, "even", 2, "hardware"});
  ASSERT_EQ(id, 1u) << (id ? "" : id.error());
  ASSERT_EQ(ports.opened().size(), 1u);
  const auto opened = ports.opened()[0];
  EXPECT_EQ(opened.name, "COM3");
  EXPECT_EQ(opened.settings.baud, 250000u);
  EXPECT_EQ(opened.settings.data_bits, 7);
  EXPECT_EQ(opened.settings.parity, os::Parity::even);
  EXPECT_EQ(opened.settings.stop_bits, os::StopBits::two);
  EXPECT_EQ(opened.settings.flow_control, os::FlowControl::hardware);
  // The read time-out is 40 ms no matter what settings are given.
  EXPECT_EQ(opened.settings.timeout, std::chrono::nanoseconds(40'000'000));
  // Both scripted walks were used, so the connect checked the inventory before and after the open.
  EXPECT_EQ(devices.walks_left(), 0u);

  SessionParts* parts = live_parts();
  ASSERT_NE(parts, nullptr);
  EXPECT_EQ(parts->id, 1u);
  EXPECT_TRUE(worker_running(*parts));
  EXPECT_EQ(parts->worker->name(), "wren-serial-control");
  EXPECT_TRUE(parts->buffer->with_locked([](TrafficBuffer& buffer) { EXPECT_FALSE(buffer.recorder()); }));

  // A second connect is refused while the first session is live.
  auto again = connect();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Disconnect the current serial session first.");
}

struct SettingsCase {
  const char* title;
  Settings settings;
  const char* text;
};

class RefusedSettings : public ControlFakes, public ::testing::WithParamInterface<SettingsCase> {};

// Only one walk is scripted and no port, and no open is seen: invalid settings are refused before
// any port is opened.
TEST_P(RefusedSettings, AnswerTheFirstFailureBeforeAnyOpen) {
  devices.script_walk(walk_listing(com3));
  auto id = connect(GetParam().settings);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), GetParam().text);
  EXPECT_TRUE(ports.opened().empty());
}

// Checks run in field order and only the first failure is reported. Zero baud with nine data bits
// answers the baud text, and mark parity with zero stop bits answers the parity text. Names are
// matched case-sensitively, so "None" and "Hardware" are refused. Five data bits pass, as the flow
// control case shows.
INSTANTIATE_TEST_SUITE_P(
    Control, RefusedSettings,
    ::testing::Values(SettingsCase{"zero_baud_before_bad_data_bits", {0, 9, "mark", 3, "rts"}, "Enter a positive baud rate."},
                      SettingsCase{"four_data_bits", {9600, 4, "none", 1, "none"}, "Unsupported data bit setting."},
                      SettingsCase{"nine_data_bits", {9600, 9, "none", 1, "none"}, "Unsupported data bit setting."},
                      SettingsCase{"capital_parity", {9600, 8, "None", 1, "none"}, "Unsupported parity setting."},
                      SettingsCase{"mark_parity", {9600, 8, "mark", 0, "none"}, "Unsupported parity setting."},
                      SettingsCase{"zero_stop_bits", {9600, 8, "odd", 0, "none"}, "Unsupported stop bit setting."},
                      SettingsCase{"three_stop_bits", {9600, 8, "odd", 3, "x"}, "Unsupported stop bit setting."},
                      SettingsCase{"unknown_flow_control", {9600, 5, "even", 2, "rts"}, "Unsupported flow control setting."},
                      SettingsCase{"capital_flow_control", {9600, 8, "none", 2, "Hardware"},
                                   "Unsupported flow control setting."}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.title); });

TEST_F(ControlFakes, ConnectFailuresBeforeTheIdIsDrawnLeaveNoHoleInTheIds) {
  // The inventory fails.
  devices.script_walk(FakeWalk{os::error_from_errno(EACCES), {}, std::nullopt});
  // A failing first walk answers a fixed text with the system error text appended.
  EXPECT_EQ(connect().error(), "Windows could not list serial ports. Permission denied (os error 13)");

  // Same name, other identity.
  devices.script_walk(walk_listing(Device{"COM3", "USB Serial Port", "USB\\VID_0403&PID_6001\\B2"}));
  EXPECT_EQ(connect().error(), "The selected device changed. Refresh the port list.");

  // The port is missing, refused or busy.
  devices.script_walk(walk_listing(com3));
  // A missing-device open failure gets the "port unavailable" text, whatever system error comes
  // with it.
  ports.script_open_failure(os::SerialOpenError{os::OpenFailure::missing_device, os::error_from_errno(EBUSY)});
  EXPECT_EQ(connect().error(),
            "Port unavailable: COM3 may be busy, disconnected, or restricted. Device or resource busy (os error 16)");

  // Any other open failure.
  devices.script_walk(walk_listing(com3));
  ports.script_open_failure(os::SerialOpenError{os::OpenFailure::other, os::error_from_errno(EIO)});
  EXPECT_EQ(connect().error(), "Could not open COM3. Input/output error (os error 5)");

  // The device vanished during the open, or the second inventory fails: the port is closed again.
  for (const bool inventory_fails : {false, true}) {
    auto line = std::make_shared<FakeSerialLine>();
    devices.script_walk(walk_listing(com3));
    devices.script_walk(inventory_fails ? FakeWalk{std::nullopt, {}, os::error_from_errno(EIO)} : FakeWalk{});
    ports.script_open(line);
    EXPECT_EQ(connect().error(), inventory_fails
                                     ? "Could not read the Windows serial port inventory. Input/output error (os error 5)"
                                     : "The selected device changed during open. Refresh the port list.");
    EXPECT_TRUE(line->closed());
  }

  EXPECT_EQ(devices.walks_left(), 0u);
  EXPECT_EQ(live_parts(), nullptr);
  // None of these failures drew an id, so the first successful connect still gets id 1.
  connected(1);
}

TEST_F(ControlFakes, FailedRecordingStartClosesThePortAndUsesUpTheId) {
  testing::TempDir dir;
  auto line = std::make_shared<FakeSerialLine>();
  devices.script_walk(walk_listing(com3));
  devices.script_walk(walk_listing(com3));
  ports.script_open(line);
  // A zero limit is refused only after the port opened and the id was drawn. The port is closed,
  // no session stays, and the next connect gets id 2.
  auto id = connect(good, RecordingOptions{dir.path().string(), 0, 1});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), recording_limits_text);
  EXPECT_TRUE(line->closed());
  EXPECT_EQ(live_parts(), nullptr);
  connected(2);
}

TEST_F(ControlFakes, UnusableStateRefusesConnectAndSend) {
  // A throw inside with_slot leaves the state unusable. Afterwards connect and send both answer
  // the unavailable text.
  EXPECT_THROW((void)state.with_slot([](SessionSlot&) { throw std::runtime_error("worker failed"); }), std::runtime_error);
  EXPECT_EQ(connect().error(), "Serial state unavailable.");
  EXPECT_EQ(send_serial(state, 1, bytes_of("x")).error(), "Serial state unavailable.");
}

TEST_F(ControlFakes, PayloadLengthIsCheckedBeforeAnythingElse) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{4097}}) {
    // The length is refused before the id is looked up: no session exists yet, yet the length text
    // comes back rather than the closed text.
    auto wait = send_serial(state, 1, std::vector<std::uint8_t>(size, 0x55));
    ASSERT_FALSE(wait);
    EXPECT_EQ(wait.error(), "Send a payload of 1 to 4096 bytes.");
  }
  EXPECT_EQ(send_serial(state, 1, bytes_of("x")).error(), "The serial session is closed.");

  auto line = connected();
  // Each scripted write accepts the given number of bytes. One write of 1 and one of 4096 cover
  // both bounds of the payload length.
  line->script_write(1);
  line->script_write(4096);
  EXPECT_TRUE(send_and_wait(1, "x"));
  const std::vector<std::uint8_t> full(4096, 0xA5);
  auto wait = send_serial(state, 1, full);
  ASSERT_TRUE(wait) << wait.error();
  EXPECT_TRUE((*wait)());
  // What the line accepted is the single 'x' followed by the full 4096-byte payload.
  std::vector<std::uint8_t> expected(full.size() + 1, 'x');
  std::copy(full.begin(), full.end(), expected.begin() + 1);
  EXPECT_EQ(line->accepted(), expected);
  // A live session with another id answers as closed.
  EXPECT_EQ(send_serial(state, 2, bytes_of("x")).error(), "The serial session is closed.");
}

TEST_F(ControlFakes, TxAndRxShareOneSequenceAndTheTxRecordIsThereWhenTheSendAnswers) {
  auto line = connected();
  line->script_write(3);
  ASSERT_TRUE(send_and_wait(1, "abc"));
  auto first = poll_serial(state, 1);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->records.size(), 1u);
  // The tx record carries sequence 1 and is already in the first poll once the send has answered.
  // Its elapsed time is copied from the record itself, because only its ordering is checked later.
  EXPECT_EQ(first->records[0], (Record{1, first->records[0].elapsed_ms, Direction::tx, bytes_of("abc"), std::nullopt, 3}));

  line->script_read(bytes_of("abc"));
  auto rest = poll_until(state, 1, [](const Collected& c) { return !c.records.empty(); });
  ASSERT_EQ(rest.records.size(), 1u);
  // The rx record takes sequence 2 from the same counter the tx record used.
  EXPECT_EQ(rest.records[0].sequence, 2u);
  EXPECT_EQ(rest.records[0].direction, Direction::rx);
  EXPECT_EQ(rest.records[0].bytes, bytes_of("abc"));
  EXPECT_EQ(rest.records[0].transferred, 3u);
  EXPECT_EQ(rest.records[0].status, std::nullopt);
  EXPECT_GE(rest.records[0].elapsed_ms, first->records[0].elapsed_ms);
  EXPECT_GE(first->records[0].elapsed_ms, 0.0);
}

// Idle reads that wait 10 s: a send taken only after its read timed out would find a time-out
// counted when it is written.
TEST_F(ControlFakes, QueuedSendsAreWrittenWithoutWaitingOutTheRead) {
  auto line = connected(1, 10s);
  const std::vector<std::string> payloads{"one", "two", "three", "four"};
  std::vector<int> timed_out_at_write;
  for (const auto& payload : payloads) {
    // Each write notes how many idle reads had timed out by the time it ran. All zeros show that
    // no send waited out a 10 s read.
    line->script_write(payload.size(), [&] { timed_out_at_write.push_back(line->timed_out_reads()); });
  }
  // A burst that fills the queue: every request wakes one read, so none waits for a time-out.
  std::vector<SendWait> waits;
  for (const auto& payload : payloads) {
    auto wait = send_serial(state, 1, bytes_of(payload));
    ASSERT_TRUE(wait) << wait.error();
    waits.push_back(std::move(*wait));
  }
  for (auto& wait : waits) EXPECT_TRUE(wait());
  EXPECT_EQ(text_of(line->accepted()), "onetwothreefour");
  EXPECT_EQ(timed_out_at_write, std::vector<int>(payloads.size(), 0));
  EXPECT_EQ(poll_serial(state, 1).value().records.size(), payloads.size());  // the wakes recorded nothing

  // Lets the read under way end, so the teardown's stop is seen without a 10 s wait.
  line->set_idle_wait(1ms);
  FakeSerialLine::waker_of(line)->wake();
}

TEST_F(ControlFakes, PartialWritesAreContinuedAndRecordedOnce) {
  auto line = connected();
  // Writes of 3 and then 5 bytes finish the 8-byte payload. The worker continues after the partial
  // write and keeps one record for the whole send.
  line->script_write(3);
  line->script_write(5);
  ASSERT_TRUE(send_and_wait(1, "12345678"));
  auto polled = poll_serial(state, 1);
  ASSERT_TRUE(polled);
  ASSERT_EQ(polled->records.size(), 1u);
  EXPECT_EQ(text_of(polled->records[0].bytes), "12345678");
  EXPECT_EQ(polled->records[0].transferred, 8u);
}

TEST_F(ControlFakes, WriteErrorAfterAPartialWriteRecordsExactlyTheAcceptedBytes) {
  auto line = connected();
  line->script_write(3);
  line->script_write(std::unexpected(os::error_from_errno(EIO)));
  // After 3 bytes are accepted the second write fails. The send answers the write error, and the
  // record keeps exactly "123".
  EXPECT_EQ(send_and_wait(1, "12345678").error(), "Serial write failed. Input/output error (os error 5)");
  auto polled = poll_serial(state, 1);
  ASSERT_TRUE(polled);
  ASSERT_EQ(polled->records.size(), 1u);
  EXPECT_EQ(text_of(polled->records[0].bytes), "123");
  EXPECT_EQ(polled->records[0].transferred, 3u);
  EXPECT_TRUE(polled->active);  // the loop goes on
}

TEST_F(ControlFakes, WriteThatAcceptsNothingRecordsNothingAndLeavesNoHoleInTheSequence) {
  auto line = connected();
  // A write that accepts zero bytes fails the send and records nothing. The later rx record still
  // gets sequence 1, so no number was used.
  line->script_write(0);
  EXPECT_EQ(send_and_wait(1, "abc").error(), "The serial write made no progress.");
  line->script_read(bytes_of("z"));
  auto rest = poll_until(state, 1, [](const Collected& c) { return !c.records.empty(); });
  ASSERT_EQ(rest.records.size(), 1u);
  EXPECT_EQ(rest.records[0].direction, Direction::rx);
  EXPECT_EQ(rest.records[0].sequence, 1u);
}

TEST_F(ControlFakes, StopDuringASendEndsItAfterRecordingWhatWasWritten) {
  auto line = connected();
  // The shared stop flag is copied out of the parts, so the write callback can set it from the
  // worker thread.
  SharedStopFlag stop = live_parts()->stop;
  line->script_write(2, [stop] { stop->set(); });
  // The stop is seen after the 2-byte write. The send ends with the connection text, "ab" is
  // recorded, and the session turns inactive and closes the line.
  EXPECT_EQ(send_and_wait(1, "abcdef").error(), "The connection closed before the send completed.");
  auto rest = poll_until(state, 1, [](const Collected&) { return false; });
  ASSERT_TRUE(rest.last);
  EXPECT_FALSE(rest.last->active);
  ASSERT_EQ(rest.records.size(), 1u);
  EXPECT_EQ(text_of(rest.records[0].bytes), "ab");
  EXPECT_TRUE(line->wait_closed(2s));
}

TEST_F(ControlFakes, ReadErrorEndsTheSessionAndDropsTheSendsStillQueued) {
  auto line = connected();
  std::promise<void> queued;
  // A shared_future can be copied into the write callback. It holds the worker in its first write
  // until two more sends are queued, and then scripts a failing read.
  auto queued_future = queued.get_future().share();
  // The first send's write waits until two more sends are queued; the line then fails.
  line->script_write(5, [&, queued_future] {
    queued_future.wait();
    line->script_read(std::unexpected(os::error_from_errno(EIO)));
  });
  auto first = send_serial(state, 1, bytes_of("first"));
  ASSERT_TRUE(first);
  auto second = send_serial(state, 1, bytes_of("second"));
  auto third = send_serial(state, 1, bytes_of("third"));
  ASSERT_TRUE(second);
  ASSERT_TRUE(third);
  queued.set_value();

  // The first send's write finished before the read failed, so it succeeds. The queued sends are
  // dropped and answered with the closed text.
  EXPECT_TRUE((*first)());
  EXPECT_EQ((*second)().error(), "The serial session closed before the send completed.");
  EXPECT_EQ((*third)().error(), "The serial session closed before the send completed.");

  auto rest = poll_until(state, 1, [](const Collected&) { return false; });
  ASSERT_TRUE(rest.last);
  EXPECT_FALSE(rest.last->active);
  EXPECT_EQ(rest.last->error, "Serial connection ended. Input/output error (os error 5)");
  ASSERT_EQ(rest.records.size(), 1u);
  EXPECT_EQ(text_of(rest.records[0].bytes), "first");
  EXPECT_TRUE(line->closed());
  // Once a poll has reported the end, the slot no longer serves id 1 for either poll or send.
  EXPECT_EQ(poll_serial(state, 1).error(), "The serial session is closed.");
  EXPECT_EQ(send_serial(state, 1, bytes_of("x")).error(), "The serial session is closed.");
}

TEST_F(ControlFakes, UnusableTrafficBufferSkipsRecordsButStillAnswersSends) {
  auto line = connected();
  SharedTrafficBuffer buffer = live_parts()->buffer;
  // A throw inside with_locked leaves the traffic buffer unusable. Sends still complete and reads
  // go on until the read error, but polls answer the queue text.
  EXPECT_THROW((void)buffer->with_locked([](TrafficBuffer&) { throw std::runtime_error("failed"); }), std::runtime_error);
  line->script_write(2);
  EXPECT_TRUE(send_and_wait(1, "ok"));
  line->script_read(bytes_of("in"));
  line->script_read(std::unexpected(os::error_from_errno(EIO)));
  EXPECT_TRUE(line->wait_closed(2s));  // the thread went on reading until the failure, and ended
  EXPECT_EQ(poll_serial(state, 1).error(), "Traffic queue unavailable.");
}

// A session slot whose worker only waits for its stop flag, so its queue is never drained.
class ControlSlot : public ControlFakes {
 protected:
  // Builds parts with id 7 and a fresh traffic buffer. control chooses a ControlSession holding
  // the channel's sender, or a MonitorSession with no sender.
  void install(bool control) {
    auto stop = std::make_shared<StopFlag>();
    auto worker = WorkerThread::spawn("test-worker", [stop] {
      while (!stop->is_set()) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(worker);
    SessionParts parts{stop, new_traffic_buffer(std::nullopt), 7, std::move(*worker)};
    auto [sender, receiver] = make_channel<SendRequest>(send_queue_capacity);
    // The fixture keeps the receiver, so the channel stays open: sends are queued but never taken.
    queue = std::move(receiver);
    ASSERT_TRUE(state.with_slot([&](SessionSlot& slot) {
      if (control) {
        slot = ControlSession{std::move(sender), std::move(parts),
                              FakeSerialLine::waker_of(std::make_shared<FakeSerialLine>())};
      } else {
        slot = MonitorSession{std::move(parts)};
      }
    }));
  }

  Receiver<SendRequest> queue;
};

TEST_F(ControlSlot, FifthSendWhileFourWaitIsRefused) {
  install(true);
  std::vector<SendWait> waits;
  for (int i = 0; i < 4; ++i) {
    auto wait = send_serial(state, 7, bytes_of("x"));
    ASSERT_TRUE(wait) << wait.error();
    waits.push_back(std::move(*wait));
  }
  // Four waiting requests fill the queue, so the fifth is refused at once.
  EXPECT_EQ(send_serial(state, 7, bytes_of("x")).error(), "The serial send queue is full or the connection closed.");

  queue.close();  // the I/O side goes: the requests still queued are dropped unanswered
  for (auto& wait : waits) EXPECT_EQ(wait().error(), "The serial session closed before the send completed.");
  // After the receiver closes, a send is refused with the same text as a full queue.
  EXPECT_EQ(send_serial(state, 7, bytes_of("x")).error(), "The serial send queue is full or the connection closed.");
}

TEST_F(ControlSlot, MonitorSessionTakesNoSends) {
  install(false);
  // A monitor session with the matching id refuses sends with the Control text. Any other id
  // answers closed.
  EXPECT_EQ(send_serial(state, 7, bytes_of("x")).error(), "Sending is available in Control.");
  EXPECT_EQ(send_serial(state, 8, bytes_of("x")).error(), "The serial session is closed.");
}

TEST_F(ControlSlot, SessionWhoseWorkerEndedTakesNoSends) {
  install(true);
  // Once the worker has been stopped and joined, the slot counts as closed even though it still
  // holds the session.
  live_parts()->stop->set();
  live_parts()->worker->join();
  EXPECT_EQ(send_serial(state, 7, bytes_of("x")).error(), "The serial session is closed.");
}

// The whole path on real components: the sysfs device model over a fixture tree whose device node
// is a pseudo-terminal, the Linux serial layer, the session state, the traffic buffer, recording.
class ControlOnPty : public ::testing::Test {
 protected:
  ControlOnPty() {
    // Adds one USB serial device to the tree, links its node to the pty, and takes the listing
    // through the real enumerate_com_ports. device then holds exactly what a connect will check.
    tree.add_usb_serial("1-2", "0403", "6001", "A50285BI", "FT232R USB UART", "ttyUSB0");
    tree.link_node("ttyUSB0", pty.path());
    auto listed = enumerate_com_ports(*devices);
    EXPECT_TRUE(listed && listed->size() == 1u);
    if (listed && !listed->empty()) device = listed->front();
  }
  void TearDown() override {
    (void)state.with_slot([](SessionSlot& slot) { stop_session(std::exchange(slot, IdleSlot{})); });
  }

  std::expected<std::uint64_t, std::string> connect(const std::optional<RecordingOptions>& recording = std::nullopt) {
    return connect_serial_session(state, platform, device, good, recording);
  }

  testing::TempDir dir;
  // The tree is built inside dir, so dir is declared first and is destroyed last.
  testing::FakeSysfsTree tree{dir.path()};
  testing::PtyPair pty;
  std::unique_ptr<os::PortDevices> devices = os::make_sysfs_port_devices(tree.roots());
  std::unique_ptr<os::SerialPorts> ports = os::make_sysfs_serial_ports(tree.roots());
  std::unique_ptr<os::Files> files = os::make_system_files();
  std::unique_ptr<os::Random> random = os::make_system_random();
  ControlPlatform platform{*devices, *ports, *files, *random};
  SerialState state;
  Device device;
};

TEST_F(ControlOnPty, PeerEchoesThenHangsUp) {
  // The one listed device is named COM1.
  ASSERT_EQ(device.name, "COM1");
  auto id = connect();
  ASSERT_EQ(id, 1u) << (id ? "" : id.error());

  auto wait = send_serial(state, 1, bytes_of("abc"));
  ASSERT_TRUE(wait) << wait.error();
  EXPECT_TRUE((*wait)());
  // pty.read takes, at the peer end, what the port wrote. Writing it back makes the echo.
  EXPECT_EQ(pty.read(3), "abc");
  pty.write("abc");

  // The echo may arrive split over several rx records, so the wait adds up rx bytes until all 3
  // have arrived.
  auto echoed = poll_until(state, 1, [](const Collected& c) {
    std::size_t rx = 0;
    for (const auto& record : c.records) rx += record.direction == Direction::rx ? record.bytes.size() : 0;
    return rx >= 3;
  });
  ASSERT_GE(echoed.records.size(), 2u);
  EXPECT_EQ(echoed.records[0].direction, Direction::tx);
  EXPECT_EQ(text_of(echoed.records[0].bytes), "abc");
  std::string received;
  for (std::size_t i = 0; i < echoed.records.size(); ++i) {
    // Sequences run 1, 2, 3 and so on with no gap, shared by tx and rx.
    EXPECT_EQ(echoed.records[i].sequence, i + 1);
    if (i > 0) {
      EXPECT_EQ(echoed.records[i].direction, Direction::rx);
      received += text_of(echoed.records[i].bytes);
    }
  }
  EXPECT_EQ(received, "abc");
  EXPECT_TRUE(echoed.last->active);

  // Hanging up the peer makes the next read fail with an input/output error. That error ends the
  // session and becomes its error text.
  pty.hang_up();
  auto ended = poll_until(state, 1, [](const Collected&) { return false; });
  ASSERT_TRUE(ended.last);
  EXPECT_FALSE(ended.last->active);
  EXPECT_EQ(ended.last->error, "Serial connection ended. Input/output error (os error 5)");
  EXPECT_EQ(poll_serial(state, 1).error(), "The serial session is closed.");
  EXPECT_EQ(send_serial(state, 1, bytes_of("x")).error(), "The serial session is closed.");
}

TEST_F(ControlOnPty, PortHeldByAnotherOpenerIsUnavailable) {
  // A second opener of the same node makes the connect fail as busy.
  auto holder = os::open_serial_device(pty.path(), os::SerialSettings{9600, 8, os::Parity::none, os::StopBits::one,
                                                                       os::FlowControl::none, 40ms});
  ASSERT_TRUE(holder);
  auto id = connect();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(),
            "Port unavailable: COM1 may be busy, disconnected, or restricted. Device or resource busy (os error 16)");
  // Resetting the holder closes its port, and the retry gets id 1.
  holder->reset();
  EXPECT_EQ(connect(), 1u);  // the failed start drew no id
}

TEST_F(ControlOnPty, RecordsTheSessionToDiskWithSourceControl) {
  testing::TempDir out;
  // Recording with limits of 1 and 1. disconnect_serial gives the final poll, whose recording must
  // be complete.
  auto id = connect(RecordingOptions{out.path().string(), 1, 1});
  ASSERT_EQ(id, 1u) << (id ? "" : id.error());
  ASSERT_TRUE(send_serial(state, 1, bytes_of("hi")).value()());
  EXPECT_EQ(pty.read(2), "hi");
  pty.write("yo");
  (void)poll_until(state, 1, [](const Collected& c) { return c.records.size() >= 2; });

  auto final_poll = disconnect_serial(state, 1);
  ASSERT_TRUE(final_poll) << final_poll.error();
  ASSERT_TRUE(final_poll->recording);
  EXPECT_EQ(final_poll->recording->state, RecordingState::complete);

  // Exactly one session folder is created under the output directory.
  std::vector<std::filesystem::path> folders(std::filesystem::directory_iterator(out.path()), {});
  ASSERT_EQ(folders.size(), 1u);
  const std::string part = testing::read_file(folders[0] / "part-000001.jsonl");
  EXPECT_NE(part.find("\"source\":\"control\""), std::string::npos) << part;
  // The identity is written JSON-escaped, so each backslash appears doubled in the part file.
  EXPECT_NE(part.find("\"identity\":\"USB\\\\VID_0403&PID_6001\\\\A50285BI\""), std::string::npos) << part;
  EXPECT_NE(part.find("\"sequence\":1,"), std::string::npos) << part;
  EXPECT_NE(part.find("\"direction\":\"TX\",\"bytes\":[104,105]"), std::string::npos) << part;
  EXPECT_NE(part.find("\"direction\":\"RX\""), std::string::npos) << part;
}

}  // namespace
}  // namespace wren
