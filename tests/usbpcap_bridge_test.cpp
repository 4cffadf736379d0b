// The companion capture bridge against a scripted companion process of the tests' own, started
// through the real launch path, over the real capture pipe; and the USB capture back end's start
// as a whole, from the in-process capture to that bridge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "fakes/fake_files.hpp"
#include "fakes/fake_sysfs_tree.hpp"
#include "fakes/fake_usb_sysfs.hpp"
#include "fakes/fake_usbpcap_devices.hpp"
#include "fakes/scripted_programs.hpp"
#include "lib/launch.hpp"
#include "os/capture_pipe.hpp"
#include "os/linux/sysfs_usb_devices.hpp"
#include "os/programs.hpp"
#include "support/test_support.hpp"
#include "capture/usbpcap_helper.hpp"

namespace wren {
namespace {

namespace fs = std::filesystem;

// Fixed token. The pipe is named from it after capture_pipe_name_prefix, and it is the first
// argument the companion receives, so the logged arguments can be compared exactly.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kRecord7 =
    R"({"Record":{"sequence":7,"elapsed":1532.25,"tx":false,"bytes":[79,75],"transferred":2,"status":0}})";
constexpr const char* kRecord8 =
    R"({"Record":{"sequence":8,"elapsed":1533.0,"tx":true,"bytes":[1,2,3],"transferred":3,"status":null}})";
// Records the bridge must store for kRecord7 and kRecord8. "tx":false becomes Direction::rx and a
// null status becomes std::nullopt. The initialiser puts status before transferred, so {..., 0, 2}
// is status 0 with 2 transferred.
const Record kStored7{7, 1532.25, Direction::rx, {79, 75}, 0, 2};
const Record kStored8{8, 1533.0, Direction::tx, {1, 2, 3}, std::nullopt, 3};

// What one bridge run left: the start result, the session's buffer as a final poll sees it and
// what the scripted companion logged.
struct Outcome {
  // Either the value that arrived on the start channel, or the texts "not started" and "no start
  // result" that run puts in for a failed setup or for no answer.
  Result<void> start;
  // Stays a default PollResult when with_locked yields nothing.
  PollResult drained;
  std::string log;
};

class UsbpcapBridgeTest : public ::testing::Test {
 protected:
  // With overwrite set to 1, each fixture replaces any earlier values, so the pipe folder, the
  // companion's script and its log all land in this test's scratch folder.
  UsbpcapBridgeTest() {
    ::setenv("WRENPORT_RUNTIME_DIR", (scratch_.path() / "run").c_str(), 1);
    ::setenv("WREN_SCRIPTED_TAPLINE_SCRIPT", script_path().c_str(), 1);
    ::setenv("WREN_SCRIPTED_TAPLINE_LOG", log_path().c_str(), 1);
  }
  // Unset so that a later test never sees paths into a scratch folder that has already been
  // removed.
  ~UsbpcapBridgeTest() override {
    for (const char* name : {"WRENPORT_RUNTIME_DIR", "WREN_SCRIPTED_TAPLINE_SCRIPT", "WREN_SCRIPTED_TAPLINE_LOG"}) {
      ::unsetenv(name);
    }
  }

  [[nodiscard]] std::string script_path() const { return (scratch_.path() / "script").string(); }
  [[nodiscard]] std::string log_path() const { return (scratch_.path() / "log").string(); }

  // Runs the bridge over a new pipe against the companion playing `script`; with `stop_when_ready`
  // the session is stopped as soon as the start has succeeded.
  Outcome run(const std::string& script, bool stop_when_ready = false) {
    // Written before the launch, so the companion has its script from the start.
    testing::write_file(script_path(), script);
    // The pipe's name ends in the same token that the companion gets as its first argument.
    auto server = pipes_->create_server(std::string(capture_pipe_name_prefix) + std::string(kToken));
    EXPECT_TRUE(server) << server.error().text;
    // Parameters: the token, this process's id and 6964.
    // TheCompanionGetsTokenServerProcessAndHexIdentity checks that the log shows exactly these.
    const std::string parameters = std::string(kToken) + " " + std::to_string(pipes_->current_process_id()) + " 6964";
    auto helper = launch_elevated(*programs_, WREN_BINARY_DIR "/tests/scripted_tapline", parameters);
    EXPECT_TRUE(helper) << helper.error().text;
    // The EXPECTs above have already failed the test, and this early return only keeps the rest
    // from dereferencing empty results.
    if (!server || !helper) return {std::unexpected(std::string("not started")), {}, {}};

    // Capacity 1 is enough for the single start result the bridge sends.
    auto [sender, receiver] = make_channel<Result<void>>(1);
    auto buffer = new_traffic_buffer(std::nullopt);
    StopFlag stop;
    // The pipe, the helper and the sender move into the thread, while stop and buffer are captured
    // by reference. The join below keeps both alive for the thread's whole run.
    std::thread bridge([&, server = std::move(*server), helper = std::move(*helper), sender = std::move(sender)]() mutable {
      run_usbpcap_bridge(std::move(server), std::move(helper), stop, buffer, std::move(sender));
    });
    // Empty if no result came within bridge_start_wait.
    auto started = receiver.recv_until(std::chrono::steady_clock::now() + bridge_start_wait);
    // Only a successful start is stopped, so every failing case runs until the bridge ends by
    // itself.
    if (stop_when_ready && started && *started) stop.set();
    // Joined before draining, so the final poll sees everything the bridge stored.
    bridge.join();
    Outcome outcome{started ? *started : std::unexpected(std::string("no start result")), {}, {}};
    auto drained = buffer->with_locked([](TrafficBuffer& traffic) { return traffic.drain_buffer(ended_drain_max, false); });
    if (drained) outcome.drained = std::move(*drained);
    // Read after the join. Tests that check the log match substrings, apart from the one whose
    // companion exits at once.
    outcome.log = testing::read_file(log_path());
    return outcome;
  }

  testing::TempDir scratch_;
  // The system pipes and programs drive the real launch path and the real capture pipe.
  std::unique_ptr<os::CapturePipes> pipes_ = os::make_system_capture_pipes();
  std::unique_ptr<os::Programs> programs_ = os::make_system_programs();
};

template <class T>
std::string error_of(const Result<T>& result) {
  // Success maps to "(started)", so a comparison against an expected error text fails with a
  // readable value instead of an empty one.
  return result ? "(started)" : result.error();
}

struct StartFailureCase {
  const char* what;
  std::string script;
  std::string error;
};

// Each script makes the start fail before Ready, and none may leave a record behind. The cases
// separate a companion that never connects, a Failed text passed through word for word, frames
// that are well formed but come too early, lines the reader rejects with its own text, and a pipe
// closed before Ready. The "sleep 100" steps keep the companion running after its frame, so the
// closing case is the one that yields the broken pipe.
TEST_F(UsbpcapBridgeTest, StartFailuresAnswerTheirTexts) {
  const StartFailureCase cases[] = {
      {"exits before connecting", "exit 1\n", std::string(bridge_did_not_connect_text)},
      {"Failed first", "connect\nsend {\"Failed\":\"USBPcap is unavailable. Install it.\"}\n",
       "USBPcap is unavailable. Install it."},
      {"a record before Ready", "connect\nsend " + std::string(kRecord7) + "\nsleep 100\n",
       std::string(bridge_unexpected_text)},
      {"End before Ready", "connect\nsend \"End\"\nsleep 100\n", std::string(bridge_unexpected_text)},
      {"a line that does not read", "connect\nsend {\"Gap\":-1}\nsleep 100\n",
       "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {"an unknown variant", "connect\nsend \"Begin\"\nsleep 100\n",
       "unknown variant `Begin`, expected one of `Ready`, `Record`, `Gap`, `Issue`, `Failed`, `End` at line 1 "
       "column 7"},
      {"closing before Ready", "connect\nexit 0\n", "Broken pipe (os error 32)"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = run(c.script);
    EXPECT_EQ(error_of(outcome.start), c.error) << c.what;
    EXPECT_TRUE(outcome.drained.records.empty()) << c.what;
  }
}

// "exit 1" ends the companion right after it logs its arguments, so the log holds that one line.
// getpid() is compared with the id that run took from pipes_.
TEST_F(UsbpcapBridgeTest, TheCompanionGetsTokenServerProcessAndHexIdentity) {
  const Outcome outcome = run("exit 1\n");
  EXPECT_EQ(outcome.log, "args: " + std::string(kToken) + " " + std::to_string(::getpid()) + " 6964\n");
}

// The "foreign" step connects a client other than the companion. The log must show it was dropped,
// and the companion's own connection must still reach Ready and deliver kStored7.
TEST_F(UsbpcapBridgeTest, AnotherClientIsDroppedAndTheBridgeKeepsListening) {
  const Outcome outcome = run("foreign\nconnect\nsend \"Ready\"\nsend " + std::string(kRecord7) + "\nsend \"End\"\n");
  EXPECT_TRUE(outcome.start) << error_of(outcome.start);
  EXPECT_NE(outcome.log.find("foreign client dropped: yes"), std::string::npos) << outcome.log;
  EXPECT_EQ(outcome.drained.records, std::vector<Record>{kStored7});
}

struct RunningCase {
  const char* what;
  std::string after_ready;
  std::optional<std::string> error;
  std::vector<Record> records;
  // Stays 0 unless a case sends Gap frames.
  std::uint64_t dropped = 0;
};

TEST_F(UsbpcapBridgeTest, FramesAfterReadyBecomeRecordsCountsAndIssues) {
  const std::string r7 = kRecord7;
  const std::string r8 = kRecord8;
  const std::string ended(bridge_capture_ended_text);
  const std::string unexpected(bridge_unexpected_text);
  const RunningCase cases[] = {
      {"records in order, End without an issue", "send " + r7 + "\nsend " + r8 + "\nsend \"End\"\n", ended,
       {kStored7, kStored8}},
      {"two frames in one write", "send " + r7 + "\\n" + r8 + "\nsend \"End\"\n", ended, {kStored7, kStored8}},
      {"a frame split across reads", "raw " + r7.substr(0, 30) + "\nsleep 100\nsend " + r7.substr(30) + "\nsend \"End\"\n",
       ended, {kStored7}},
      {"End after an Issue keeps the issue",
       "send {\"Issue\":\"The monitored USB device disconnected during capture.\"}\nsend \"End\"\n",
       "The monitored USB device disconnected during capture.", {}},
      {"Gap 5 twice", "send {\"Gap\":5}\nsend {\"Gap\":5}\nsend \"End\"\n", ended, {}, 5},
      {"a second Ready", "send \"Ready\"\nsleep 100\n", unexpected, {}},
      {"sequence 0", "send {\"Record\":[0,1.0,true,[1],1,0]}\nsleep 100\n", unexpected, {}},
      {"elapsed -1", "send {\"Record\":[1,-1,true,[1],1,0]}\nsleep 100\n", unexpected, {}},
      {"5 bytes with transferred 4", "send {\"Record\":[1,1.0,true,[1,2,3,4,5],4,0]}\nsleep 100\n", unexpected, {}},
      {"elapsed -0.0 is accepted", "send {\"Record\":[1,-0.0,true,[1],1,0]}\nsend \"End\"\n", ended,
       {Record{1, -0.0, Direction::tx, {1}, 0, 1}}},
      {"Failed after Ready", "send " + r7 + "\nsend {\"Failed\":\"The USBPcap helper stopped. Boom\"}\nsleep 100\n",
       "The USBPcap helper stopped. Boom", {kStored7}},
      {"a buffer of 300000 bytes", "issue-line 299999\nsleep 200\nsend \"End\"\n", std::string(299999 - 12, 'x'), {}},
      {"a buffer of 300001 bytes", "issue-line 300000\nsleep 100\n", std::string(bridge_oversized_text), {}},
      {"a killed companion", "send " + r7 + "\nsleep 50\nkill\n", "Broken pipe (os error 32)", {kStored7}},
      {"End without an exit", "send \"End\"\nsleep 3000\n", std::string(bridge_no_exit_text), {}},
  };
  for (const auto& c : cases) {
    const Outcome outcome = run("connect\nsend \"Ready\"\n" + c.after_ready);
    EXPECT_TRUE(outcome.start) << c.what << ": " << error_of(outcome.start);
    EXPECT_EQ(outcome.drained.error, c.error) << c.what;
    EXPECT_EQ(outcome.drained.records, c.records) << c.what;
    EXPECT_EQ(outcome.drained.dropped, c.dropped) << c.what;
  }
}

// stop_when_ready sets the stop once Ready arrives. The log shows the companion received "S" and
// then nothing more, which means a single stop byte. kRecord7, sent after the stop, is still
// stored, and the stop adds no issue.
TEST_F(UsbpcapBridgeTest, StoppingWritesTheStopByteOnceAndTakesTheLastRecords) {
  const Outcome outcome =
      run("connect\nsend \"Ready\"\nawait-stop\nsleep 100\nextra\nsend " + std::string(kRecord7) + "\nsend \"End\"\n",
          true);
  EXPECT_TRUE(outcome.start) << error_of(outcome.start);
  EXPECT_NE(outcome.log.find("received S\nthen 0 bytes\n"), std::string::npos) << outcome.log;
  EXPECT_EQ(outcome.drained.records, std::vector<Record>{kStored7});
  EXPECT_EQ(outcome.drained.error, std::nullopt) << "a requested stop adds no issue";
}

// The companion sleeps past the stop and exits without reading it, so the write of the stop byte
// meets a closed pipe.
TEST_F(UsbpcapBridgeTest, ACompanionThatExitsWithTheStopByteUnreadEndsWithTheBrokenPipe) {
  const Outcome outcome = run("connect\nsend \"Ready\"\nsleep 300\nexit 0\n", true);
  EXPECT_TRUE(outcome.start) << error_of(outcome.start);
  EXPECT_EQ(outcome.drained.error, "Broken pipe (os error 32)");
}

// Its lowercase hex encoding is the third argument the companion receives, as checked in
// ADeniedCaptureMovesIntoTheCompanionAndItsRecordsArrive.
const std::string kUsbIdentity = "USB\\VID_2341&PID_0043\\7533";

// The back end's start for the CDC ACM device at address 5 on bus 1 of a sysfs fixture, whose
// scripted capture device refuses the in-process capture unless a case says otherwise. The
// scripted companion lies as `tapline` beside a program in a temporary folder.
class UsbpcapBackendStart : public UsbpcapBridgeTest {
 protected:
  UsbpcapBackendStart() {
    usb_.add_root_hub(1);
    usb_.add_device(testing::FakeUsbSysfs::cdc_acm("1-2", 5, false));
    usb_.add_acm_tty("1-2", 0, "ttyACM0");
    const std::string hub = usb_.folder("usb1").string();
    capture_.names = {u"USBPcap1"};
    device().hub_link = u"\\??\\" + std::u16string(hub.begin(), hub.end());
    // The default refusal, access denied, is the case the start hands over to the companion; tests
    // that want another outcome change or reset it.
    device().capture_open_failure = os::Error{EACCES, os::ErrorKind::access_denied, "Permission denied (os error 13)"};
    fs::create_directories(install_);
    // tapline sits beside the wren_port path given to installed_, which is where the start looks
    // for the companion.
    fs::create_symlink(WREN_BINARY_DIR "/tests/scripted_tapline", install_ / "tapline");
  }

  testing::FakeControlDevice& device() { return capture_.devices[u"USBPcap1"]; }

  Result<WorkerThread> start(const std::string& script, os::Random& random) {
    // A companion of an earlier start that still runs keeps reading its own script.
    testing::write_file(script_path() + ".new", script);
    // rename swaps in the whole file in one step, so the companion never reads half a script.
    fs::rename(script_path() + ".new", script_path());
    // Bundles the sysfs tree, the capture devices, the scripted programs, the real pipes and the
    // random source the start draws on.
    const UsbpcapHelperPlatform platform{{*sysfs_, capture_}, installed_, *pipes_, random};
    return start_usbpcap_backend(platform, kUsbIdentity, stop_, buffer_);
  }
  Result<WorkerThread> start(const std::string& script) { return start(script, *random_); }

  // Entries of the pipe folder: a socket left behind would be one.
  [[nodiscard]] std::vector<std::string> pipe_folder_entries() const {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code overload turns a missing run folder into an empty list instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(scratch_.path() / "run", error)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Only the companion writes this log, so its existence shows that a companion ran.
  [[nodiscard]] bool companion_started() const { return fs::exists(log_path()); }

  PollResult drained() {
    auto taken = buffer_->with_locked([](TrafficBuffer& traffic) { return traffic.drain_buffer(ended_drain_max, false); });
    // A buffer whose lock yields nothing gives an empty PollResult.
    return taken ? std::move(*taken) : PollResult{};
  }

  // Field order matters. usb_ writes into tree_, and sysfs_ reads tree_'s roots, so each must be
  // declared after the one it uses. scratch_ lives in the base class and is built first.
  testing::FakeSysfsTree tree_{fs::canonical(scratch_.path())};
  testing::FakeUsbSysfs usb_{tree_};
  std::unique_ptr<os::UsbDeviceTree> sysfs_ = os::make_sysfs_usb_device_tree(tree_.roots().sysfs, tree_.roots().dev);
  testing::FakeUsbpcapDevices capture_;
  fs::path install_ = scratch_.path() / "install";
  testing::ScriptedPrograms installed_{(install_ / "wren_port").string()};
  std::unique_ptr<os::Random> random_ = os::make_system_random();
  SharedStopFlag stop_ = std::make_shared<StopFlag>();
  SharedTrafficBuffer buffer_ = new_traffic_buffer(std::nullopt);
};

struct InProcessCase {
  const char* what;
  std::vector<std::u16string> names;
  std::optional<os::Error> capture_open_failure;
  std::string error;
};

// Each case fails the in-process start for a reason other than access denied. The back end must
// answer the in-process text, start no companion and create no pipe.
TEST_F(UsbpcapBackendStart, OnlyTheDeniedTextLeadsToTheCompanion) {
  const os::Error busy{EBUSY, os::ErrorKind::busy, "Device or resource busy (os error 16)"};
  const InProcessCase cases[] = {
      {"no capture device", {}, std::nullopt, std::string(usbpcap_unavailable_text)},
      {"another capture holds the device", {u"USBPcap1"}, busy,
       "Could not open USBPcap. Close any capture on this USB controller and retry. " + busy.text},
      {"a device of another root hub", {u"USBPcap2"}, std::nullopt, std::string(usbpcap_not_attached_text)},
  };
  // USBPcap2 points at another hub and never matches.
  capture_.devices[u"USBPcap2"].hub_link = u"\\??\\elsewhere";
  for (const auto& c : cases) {
    capture_.names = c.names;
    device().capture_open_failure = c.capture_open_failure;
    const auto started = start("connect\nsend \"Ready\"\n");
    EXPECT_EQ(error_of(started), c.error) << c.what;
    EXPECT_FALSE(companion_started()) << c.what;
    EXPECT_TRUE(pipe_folder_entries().empty()) << c.what;
  }
}

// With the open allowed, the capture runs on usbpcap_thread_name and the companion's log never
// appears.
TEST_F(UsbpcapBackendStart, AnAllowedCaptureRunsInProcess) {
  device().capture_open_failure.reset();
  auto worker = start("connect\nsend \"Ready\"\n");
  ASSERT_TRUE(worker) << worker.error();
  EXPECT_EQ(worker->name(), usbpcap_thread_name);
  stop_->set();
  worker->join();
  EXPECT_FALSE(companion_started());
}

// kRecord8 is sent only after await-stop, so its arrival shows that records sent after the stop
// still reach the buffer.
TEST_F(UsbpcapBackendStart, ADeniedCaptureMovesIntoTheCompanionAndItsRecordsArrive) {
  auto worker = start("connect\nsend \"Ready\"\nsend " + std::string(kRecord7) + "\nawait-stop\nsend " +
                      std::string(kRecord8) + "\nsend \"End\"\n");
  ASSERT_TRUE(worker) << worker.error();
  EXPECT_EQ(worker->name(), usbpcap_bridge_thread_name);
  // Exactly one socket in the pipe folder while the bridge runs.
  EXPECT_EQ(pipe_folder_entries().size(), 1u) << "the pipe lives while the bridge runs";
  stop_->set();
  EXPECT_TRUE(worker->join());
  const PollResult result = drained();
  EXPECT_EQ(result.records, (std::vector<Record>{kStored7, kStored8}));
  EXPECT_EQ(result.error, std::nullopt);

  // Lowercase hex of the identity's bytes, which is the form the companion receives.
  const std::string hex_identity =
      hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(kUsbIdentity.data()), kUsbIdentity.size()));
  // The token comes from the system random source and is unknown, so it is matched as 32 lowercase
  // hex digits.
  const std::regex arguments("args: [0-9a-f]{32} " + std::to_string(::getpid()) + " " + hex_identity + "\n");
  const std::string log = testing::read_file(log_path());
  EXPECT_TRUE(std::regex_search(log, arguments)) << log;
  EXPECT_NE(log.find("received S\n"), std::string::npos) << log;
  EXPECT_TRUE(pipe_folder_entries().empty()) << "the pipe went with the bridge";
}

struct EarlyFailureCase {
  const char* what;
  bool companion_present;
  bool random_fails;
  bool pipe_folder_shared;
  std::optional<os::Error> elevation;
  std::string error;
};

// Each failure happens before the bridge exists. No companion may start and the pipe folder must
// stay empty.
TEST_F(UsbpcapBackendStart, FailuresBeforeTheBridgeAnswerTheirTextsAndLeaveNoPipe) {
  const os::Error refused{os::elevation_cancelled_code, os::ErrorKind::cancelled, "The elevation was refused."};
  const os::Error no_pkexec{ENOENT, os::ErrorKind::not_found, "No pkexec was found on PATH to run the program as root."};
  const std::string open_pipe(bridge_open_pipe_text);
  const EarlyFailureCase cases[] = {
      {"the companion missing", false, false, false, std::nullopt, std::string(helper_missing_text)},
      {"the random generator failing", true, true, false, std::nullopt, open_pipe + std::string(bridge_pipe_name_text)},
      {"a pipe folder others may enter", true, false, true, std::nullopt,
       open_pipe + "Permission denied (os error 13)"},
      {"the prompt declined", true, false, false, refused, std::string(bridge_declined_text)},
      {"another launch failure", true, false, false, no_pkexec, std::string(bridge_launch_text) + no_pkexec.text},
  };
  // No bytes and a set failure, so any draw from this source fails with EIO.
  testing::ScriptedRandom failing(std::deque<std::uint8_t>{});
  failing.failure = os::error_from_errno(EIO);
  for (const auto& c : cases) {
    // Removed before every case so each starts from the same missing folder, except the case that
    // builds one itself.
    fs::remove_all(scratch_.path() / "run");
    if (c.pipe_folder_shared) {
      fs::create_directory(scratch_.path() / "run");
      // Owner all, group and others read plus execute (0755). Others may enter the folder, and the
      // start refuses to open its pipe there with Permission denied.
      fs::permissions(scratch_.path() / "run", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                   fs::perms::others_read | fs::perms::others_exec);
    }
    // Restored at the end of the loop so later cases find the companion again.
    if (!c.companion_present) fs::remove(install_ / "tapline");
    installed_.elevation_failure = c.elevation;
    // The cast gives both branches of ?: the type os::Random&.
    const auto started = start("connect\nsend \"Ready\"\n", c.random_fails ? static_cast<os::Random&>(failing) : *random_);
    EXPECT_EQ(error_of(started), c.error) << c.what;
    EXPECT_FALSE(companion_started()) << c.what;
    EXPECT_TRUE(pipe_folder_entries().empty()) << c.what;
    if (!c.companion_present) fs::create_symlink(WREN_BINARY_DIR "/tests/scripted_tapline", install_ / "tapline");
  }
}

struct DeadlineCase {
  const char* what;
  std::string script;
  std::string error;
};

// The bridge's own deadline, 8 s after it began, answers before the start's 10 s wait runs out.
TEST_F(UsbpcapBackendStart, ACompanionThatDoesNotGetReadyFailsTheStartAtTheDeadline) {
  const DeadlineCase cases[] = {
      {"never connects", "sleep 9000\n", std::string(bridge_did_not_connect_text)},
      {"connects and never sends Ready", "connect\nsleep 9000\n", std::string(bridge_not_started_in_time_text)},
  };
  for (const auto& c : cases) {
    // A fresh flag for each case, because a failed start sets it, as the check below confirms.
    stop_ = std::make_shared<StopFlag>();
    const auto began = std::chrono::steady_clock::now();
    const auto started = start(c.script);
    // The start waits at least bridge_start_deadline before answering.
    EXPECT_GE(std::chrono::steady_clock::now() - began, bridge_start_deadline) << c.what;
    EXPECT_EQ(error_of(started), c.error) << c.what;
    EXPECT_TRUE(stop_->is_set()) << c.what << ": the failed start stopped its bridge";
    EXPECT_TRUE(pipe_folder_entries().empty()) << c.what;
  }
}

}  // namespace
}  // namespace wren
