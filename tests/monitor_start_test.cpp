/*
 * Tests start_monitor_session and start_monitor_blocking against a fake port listing and a
 * scripted back end. Each test scripts the device walk that a start reads. It then starts a
 * session and checks whether the back end was called, which session id it got, what the shared
 * SerialState slot holds and which recording folders exist. Starts refused before the back end
 * draws no id, while a back end that fails uses its id up. disconnect_serial ends a running
 * session and returns its records, and TearDown stops any session a test left behind.
 */
#include "capture/monitor_start.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_port_devices.hpp"
#include "fakes/fake_serial_port.hpp"
#include "os/linux/sysfs_port_devices.hpp"
#include "os/utf8.hpp"
#include "recording/recording_writer.hpp"
#include "support/test_support.hpp"

namespace wren {
namespace {

namespace fs = std::filesystem;

// The device every test starts. A listing matches it only with the same name and the same
// identity, letter case included, as AChangedDeviceIsRefusedWithoutDrawingAnId shows.
const Device cdc{"COM7", "USB Serial Device (COM7)", "USB\\VID_2E8A&PID_000A\\E6605838"};

// Builds a walk with no error whose only port is the given device, with its texts converted to the
// UTF-16 the fake listing holds.
testing::FakeWalk walk_listing(const Device& device) {
  return testing::FakeWalk{std::nullopt,
                           {testing::fake_com_port(os::utf16_from_utf8(device.name),
                                                   os::utf16_from_utf8(device.identity),
                                                   os::utf16_from_utf8(device.label))},
                           std::nullopt};
}

// What one back end was asked to do.
struct BackendCall {
  std::string identity;
  std::uint64_t session_id = 0;
};

// A back end played by the test: it notes each start and answers either a failure or a worker
// that pushes one record and then waits for the stop flag.
class ScriptedBackend {
 public:
  // With a failure text, each start still records its call and then answers that text as the error
  // instead of spawning a worker.
  explicit ScriptedBackend(std::optional<std::string> failure = std::nullopt) : failure_(std::move(failure)) {}

  // The callable captures this, so the ScriptedBackend must outlive every start that uses it;
  // calls grows by one per invocation.
  MonitorBackendStart start() {
    return [this](std::string_view identity, std::uint64_t session_id, SharedStopFlag stop,
                  SharedTrafficBuffer buffer) -> Result<WorkerThread> {
      // The call is noted before the failure check, so a failing back end still shows exactly one
      // call.
      calls.push_back(BackendCall{std::string(identity), session_id});
      if (failure_) return std::unexpected(*failure_);
      // The worker pushes one rx record of the single byte 0x41 under the session's id. It then
      // polls the stop flag every millisecond, so a disconnect finds exactly one record and the
      // join returns only after the flag is set.
      auto worker = WorkerThread::spawn("backend", [stop = std::move(stop), buffer = std::move(buffer), session_id] {
        const std::vector<std::uint8_t> bytes{0x41};
        (void)buffer->with_locked([&](TrafficBuffer& traffic) {
          traffic.push_record(session_id, 0, Direction::rx, bytes, 1, 0);
        });
        while (!stop->is_set()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
      if (!worker) return std::unexpected(worker.error().text);
      return std::move(*worker);
    };
  }

  std::vector<BackendCall> calls;

 private:
  std::optional<std::string> failure_;
};

class MonitorStart : public ::testing::Test {
 protected:
  // Swaps whatever the slot holds for IdleSlot and stops it, so a test that fails before
  // disconnecting leaves no worker running. The with_slot result is discarded because the state
  // may be unusable, as in AnUnusableStateAnswersItsText.
  void TearDown() override {
    (void)state.with_slot([](SessionSlot& slot) { stop_session(std::exchange(slot, IdleSlot{})); });
  }

  Result<std::uint64_t> start(ScriptedBackend& backend, const std::optional<RecordingOptions>& recording = std::nullopt,
                              const Device& device = cdc) {
    return start_monitor_session(state, platform, device, backend.start(), recording);
  }

  // Puts recordings in the test's temporary folder with a file limit and a total limit;
  // recording_here(2, 1) gives a file limit above the total, which a start refuses.
  RecordingOptions recording_here(std::uint64_t file_mib = 1, std::uint64_t total_mib = 2) const {
    return RecordingOptions{dir.path().string(), file_mib, total_mib};
  }

  // Each entry in the temporary folder is a recording folder that a start made.
  std::vector<fs::path> recording_folders() const {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(dir.path())) folders.push_back(entry.path());
    return folders;
  }

  testing::TempDir dir;
  testing::FakePortDevices devices;
  std::unique_ptr<os::Files> files = os::make_system_files();
  std::unique_ptr<os::Random> random = os::make_system_random();
  // Holds references to devices, files and random, which are declared above it and so are
  // constructed first.
  MonitorPlatform platform{devices, *files, *random};
  SerialState state;
};

TEST_F(MonitorStart, AStartedBackEndBecomesTheMonitorSession) {
  ScriptedBackend backend;
  devices.script_walk(walk_listing(cdc));
  // The first start that reaches the back end gets id 1, and the back end is handed that same id.
  ASSERT_EQ(start(backend), 1u);
  ASSERT_EQ(backend.calls.size(), 1u);
  EXPECT_EQ(backend.calls[0].identity, cdc.identity);
  EXPECT_EQ(backend.calls[0].session_id, 1u);
  bool monitor = false;
  ASSERT_TRUE(state.with_slot([&](SessionSlot& slot) { monitor = std::holds_alternative<MonitorSession>(slot); }));
  EXPECT_TRUE(monitor);

  // Disconnecting id 1 returns the one record the worker pushed, with sequence 1, and leaves no
  // session active.
  auto result = disconnect_serial(state, 1);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->records.size(), 1u);
  EXPECT_EQ(result->records[0].sequence, 1u);
  EXPECT_FALSE(result->active);
}

TEST_F(MonitorStart, ASessionAlreadyRunningIsRefusedWithoutDrawingAnId) {
  ScriptedBackend first;
  devices.script_walk(walk_listing(cdc));
  ASSERT_EQ(start(first), 1u);
  ScriptedBackend second;
  // The busy slot is refused before the back end is called. After the disconnect, the walk is
  // scripted again and the same backend gets id 2, so the refusal drew no id.
  EXPECT_EQ(start(second), std::unexpected(std::string("Close the current serial session first.")));
  EXPECT_TRUE(second.calls.empty());
  ASSERT_TRUE(disconnect_serial(state, 1));
  devices.script_walk(walk_listing(cdc));
  EXPECT_EQ(start(second), 2u);
}

TEST_F(MonitorStart, AControlSessionIsRefusedWithTheMonitorText) {
  auto [sender, receiver] = make_channel<SendRequest>(4);
  // The init-capture hands the lambda a reference to the structured binding sender, which it moves
  // into the hand-built control session.
  ASSERT_TRUE(state.with_slot([&, &sender = sender](SessionSlot& slot) {
    slot = ControlSession{std::move(sender),
                          SessionParts{std::make_shared<StopFlag>(), new_traffic_buffer(std::nullopt), 9, std::nullopt},
                          testing::FakeSerialLine::waker_of(std::make_shared<testing::FakeSerialLine>())};
  }));
  ScriptedBackend backend;
  EXPECT_EQ(start(backend), std::unexpected(std::string("Close the current serial session first.")));
  EXPECT_TRUE(backend.calls.empty());
}

TEST_F(MonitorStart, AChangedDeviceIsRefusedWithoutDrawingAnId) {
  struct Case {
    const char* title;
    Device listed;
  };
  // A different name with a different identity, a different name alone, a longer identity and the
  // identity in lower case are each refused before the back end.
  for (const Case& c : {Case{"gone", Device{"COM8", cdc.label, "USB\\VID_1234&PID_5678\\X"}},
                        Case{"other name", Device{"COM8", cdc.label, cdc.identity}},
                        Case{"other identity", Device{cdc.name, cdc.label, cdc.identity + "1"}},
                        Case{"identity in other case", Device{cdc.name, cdc.label, "usb\\vid_2e8a&pid_000a\\e6605838"}}}) {
    SCOPED_TRACE(c.title);
    ScriptedBackend backend;
    devices.script_walk(walk_listing(c.listed));
    EXPECT_EQ(start(backend), std::unexpected(std::string(monitor_device_changed_text)));
    EXPECT_TRUE(backend.calls.empty());
  }
  ScriptedBackend backend;
  devices.script_walk(walk_listing(cdc));
  // After four refused starts, the first accepted start still gets id 1.
  EXPECT_EQ(start(backend), 1u) << "no id was drawn by the refused starts";
}

TEST_F(MonitorStart, AFailingInventoryAnswersItsText) {
  // The walk answers EIO, and the start's error must contain that system text.
  devices.script_walk(testing::FakeWalk{os::error_from_errno(EIO), {}, std::nullopt});
  ScriptedBackend backend;
  const auto answer = start(backend);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find(os::error_from_errno(EIO).text), std::string::npos) << answer.error();
  EXPECT_TRUE(backend.calls.empty());
}

TEST_F(MonitorStart, AFailedBackEndUsesUpItsIdAndRemovesTheEmptyRecordingFolder) {
  // The back end fails after the recording folder was made. The folder is removed again, and id 1
  // is spent, so the next start gets 2.
  ScriptedBackend failing("The capture reader did not start in time.");
  devices.script_walk(walk_listing(cdc));
  EXPECT_EQ(start(failing, recording_here()), std::unexpected(std::string("The capture reader did not start in time.")));
  ASSERT_EQ(failing.calls.size(), 1u);
  EXPECT_TRUE(recording_folders().empty());

  ScriptedBackend working;
  devices.script_walk(walk_listing(cdc));
  EXPECT_EQ(start(working), 2u) << "the failed start used up id 1";
  EXPECT_EQ(working.calls.at(0).session_id, 2u);
}

TEST_F(MonitorStart, InvalidRecordingLimitsStartNoBackEnd) {
  ScriptedBackend backend;
  devices.script_walk(walk_listing(cdc));
  // A file limit of 2 MiB over a total of 1 MiB is refused before the back end is called or any
  // folder is made, and the slot stays idle.
  EXPECT_EQ(start(backend, recording_here(2, 1)), std::unexpected(std::string(recording_limits_text)));
  EXPECT_TRUE(backend.calls.empty());
  EXPECT_TRUE(recording_folders().empty());
  bool idle = false;
  ASSERT_TRUE(state.with_slot([&](SessionSlot& slot) { idle = std::holds_alternative<IdleSlot>(slot); }));
  EXPECT_TRUE(idle);
}

TEST_F(MonitorStart, ARecordedSessionWritesItsRecordsWithSourceMonitor) {
  ScriptedBackend backend;
  devices.script_walk(walk_listing(cdc));
  ASSERT_EQ(start(backend, recording_here()), 1u);
  auto result = disconnect_serial(state, 1);
  ASSERT_TRUE(result) << result.error();
  // Disconnecting finishes the recording, so its state is complete by the time the result is
  // returned.
  ASSERT_TRUE(result->recording);
  EXPECT_EQ(result->recording->state, RecordingState::complete);
  const auto folders = recording_folders();
  ASSERT_EQ(folders.size(), 1u);
  // Records go to the first part file of the one folder; byte 0x41 from the worker shows as 65.
  const std::string part = testing::read_file(folders[0] / part_file_name(1));
  EXPECT_NE(part.find("\"source\":\"monitor\""), std::string::npos) << part;
  EXPECT_NE(part.find("\"direction\":\"RX\",\"bytes\":[65]"), std::string::npos) << part;
}

TEST_F(MonitorStart, AnUnusableStateAnswersItsText) {
  // A throw while the slot is held leaves the state unusable. The later start then answers its
  // text rather than throwing.
  EXPECT_THROW((void)state.with_slot([](SessionSlot&) { throw std::runtime_error("failed holding the lock"); }),
               std::runtime_error);
  ScriptedBackend backend;
  EXPECT_EQ(start(backend), std::unexpected(std::string("Serial state unavailable.")));
}

TEST_F(MonitorStart, TheBackEndValueChoosesTheBackEnd) {
  struct Case {
    std::optional<MonitorBackend> value;
    bool pro;
  };
  // The fixture's state lives across the loop, so each case's session gets the next id and is
  // disconnected before the next case.
  std::uint64_t id = 0;
  for (const Case& c : {Case{MonitorBackend::pro, true}, Case{MonitorBackend::usb_pcap, false}, Case{std::nullopt, false}}) {
    ScriptedBackend usb_pcap;
    ScriptedBackend pro;
    // The usb_pcap start comes first and pro second. Only MonitorBackend::pro picks the second;
    // usb_pcap or no value picks the first.
    const MonitorBackends backends{usb_pcap.start(), pro.start()};
    devices.script_walk(walk_listing(cdc));
    ASSERT_EQ(start_monitor_blocking(state, platform, backends, cdc, c.value, std::nullopt), ++id);
    EXPECT_EQ(pro.calls.size(), c.pro ? 1u : 0u);
    EXPECT_EQ(usb_pcap.calls.size(), c.pro ? 0u : 1u);
    ASSERT_TRUE(disconnect_serial(state, id));
  }
}

}  // namespace
}  // namespace wren
