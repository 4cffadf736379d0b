// The companion capture bridge against a scripted companion process of the tests' own, started
// through the real launch path, over the real capture pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/launch.hpp"
#include "os/capture_pipe.hpp"
#include "os/programs.hpp"
#include "support/test_support.hpp"
#include "usbpcap_helper.hpp"

namespace wren {
namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kRecord7 =
    R"({"Record":{"sequence":7,"elapsed":1532.25,"tx":false,"bytes":[79,75],"transferred":2,"status":0}})";
constexpr const char* kRecord8 =
    R"({"Record":{"sequence":8,"elapsed":1533.0,"tx":true,"bytes":[1,2,3],"transferred":3,"status":null}})";
const Record kStored7{7, 1532.25, Direction::rx, {79, 75}, 0, 2};
const Record kStored8{8, 1533.0, Direction::tx, {1, 2, 3}, std::nullopt, 3};

// What one bridge run left: the start result, the session's buffer as a final poll sees it and
// what the scripted companion logged.
struct Outcome {
  Result<void> start;
  PollResult drained;
  std::string log;
};

class UsbpcapBridgeTest : public ::testing::Test {
 protected:
  UsbpcapBridgeTest() {
    ::setenv("WRENPORT_RUNTIME_DIR", (scratch_.path() / "run").c_str(), 1);
    ::setenv("WREN_SCRIPTED_TAPLINE_SCRIPT", script_path().c_str(), 1);
    ::setenv("WREN_SCRIPTED_TAPLINE_LOG", log_path().c_str(), 1);
  }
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
    testing::write_file(script_path(), script);
    auto server = pipes_->create_server(std::string(usbpcap_pipe_name_prefix) + std::string(kToken));
    EXPECT_TRUE(server) << server.error().text;
    const std::string parameters = std::string(kToken) + " " + std::to_string(pipes_->current_process_id()) + " 6964";
    auto helper = launch_elevated(*programs_, WREN_BINARY_DIR "/tests/scripted_tapline", parameters);
    EXPECT_TRUE(helper) << helper.error().text;
    if (!server || !helper) return {std::unexpected(std::string("not started")), {}, {}};

    auto [sender, receiver] = make_channel<Result<void>>(1);
    auto buffer = new_traffic_buffer(std::nullopt);
    StopFlag stop;
    std::thread bridge([&, server = std::move(*server), helper = std::move(*helper), sender = std::move(sender)]() mutable {
      run_usbpcap_bridge(std::move(server), std::move(helper), stop, buffer, std::move(sender));
    });
    auto started = receiver.recv_until(std::chrono::steady_clock::now() + bridge_start_wait);
    if (stop_when_ready && started && *started) stop.set();
    bridge.join();
    Outcome outcome{started ? *started : std::unexpected(std::string("no start result")), {}, {}};
    auto drained = buffer->with_locked([](TrafficBuffer& traffic) { return traffic.drain_buffer(ended_drain_max, false); });
    if (drained) outcome.drained = std::move(*drained);
    outcome.log = testing::read_file(log_path());
    return outcome;
  }

  testing::TempDir scratch_;
  std::unique_ptr<os::CapturePipes> pipes_ = os::make_system_capture_pipes();
  std::unique_ptr<os::Programs> programs_ = os::make_system_programs();
};

std::string error_of(const Result<void>& result) { return result ? "(started)" : result.error(); }

struct StartFailureCase {
  const char* what;
  std::string script;
  std::string error;
};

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

TEST_F(UsbpcapBridgeTest, TheCompanionGetsTokenServerProcessAndHexIdentity) {
  const Outcome outcome = run("exit 1\n");
  EXPECT_EQ(outcome.log, "args: " + std::string(kToken) + " " + std::to_string(::getpid()) + " 6964\n");
}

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

TEST_F(UsbpcapBridgeTest, StoppingWritesTheStopByteOnceAndTakesTheLastRecords) {
  const Outcome outcome =
      run("connect\nsend \"Ready\"\nawait-stop\nsleep 100\nextra\nsend " + std::string(kRecord7) + "\nsend \"End\"\n",
          true);
  EXPECT_TRUE(outcome.start) << error_of(outcome.start);
  EXPECT_NE(outcome.log.find("received S\nthen 0 bytes\n"), std::string::npos) << outcome.log;
  EXPECT_EQ(outcome.drained.records, std::vector<Record>{kStored7});
  EXPECT_EQ(outcome.drained.error, std::nullopt) << "a requested stop adds no issue";
}

}  // namespace
}  // namespace wren
