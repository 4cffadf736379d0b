/*
 * Tests dispatch_command. It maps a call's command name to a function in CommandWork, decodes the
 * call's JSON arguments, and answers through the call's Responder with an ok flag and a JSON or
 * text payload. PendingCall turns that responder into a future a test can wait on. DispatchTest
 * fills CommandWork with stubs that record what they receive. Some commands answer before dispatch
 * returns, while others run on the TaskRuntime, whose failure and cancel texts the later tests pin
 * down. Unrecognised names return false and are never answered.
 */
#include "lib/dispatch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "fakes/fake_desktop.hpp"

namespace wren {
namespace {

using namespace std::chrono_literals;

struct Answer {
  bool ok = false;
  std::string payload;
  // The defaulted equality lets EXPECT_EQ compare whole answers, and the stream operator below
  // prints them when a check fails.
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  return out << (answer.ok ? "ok " : "error ") << answer.payload;
}

// One call whose answer can be awaited, and which notices a second answer.
class PendingCall {
 public:
  // promise_ptr_ and promise_ are declared before future_, so their initializers have run before
  // the constructor takes the future.
  PendingCall() : future_(promise_.get_future()) {}

  Call make(std::string command, std::string_view args_json) {
    // The responder holds the shared promise, so it stays valid even after the PendingCall is
    // gone. A second answer would call set_value again, and std::promise throws on that.
    auto promise = promise_ptr_;
    return Call{std::move(command), std::string(args_json), nullptr,
                Responder([promise](bool ok, std::string payload) { promise->set_value({ok, std::move(payload)}); })};
  }

  // A zero wait checks readiness without blocking.
  bool ready() const { return future_.wait_for(0s) == std::future_status::ready; }
  Answer wait() {
    // Waits at most 10 s for the answer, and records a failure if none came.
    EXPECT_EQ(future_.wait_for(10s), std::future_status::ready);
    return future_.get();
  }

 private:
  std::shared_ptr<std::promise<Answer>> promise_ptr_ = std::make_shared<std::promise<Answer>>();
  std::promise<Answer>& promise_ = *promise_ptr_;
  std::future<Answer> future_;
};

// An active poll with no records, nothing dropped, and no error or recording.
PollResult empty_poll() { return PollResult{{}, 0, true, std::nullopt, std::nullopt}; }

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    // Each stub records what decoding passed it, so tests can check it. disconnect_serial always
    // fails with the closed text.
    work_.poll_serial = [this](std::uint64_t id) -> Result<PollResult> {
      polled_ids_.push_back(id);
      return empty_poll();
    };
    work_.disconnect_serial = [](std::uint64_t) -> Result<PollResult> {
      return std::unexpected(std::string("The serial session is closed."));
    };
    work_.connect_serial = [this](Device device, Settings,
                                  std::optional<RecordingOptions> recording) -> Result<std::uint64_t> {
      connected_ = device;
      recording_ = recording;
      return 7;
    };
    work_.start_monitor = [this](Device, std::optional<MonitorBackend> backend,
                                 std::optional<RecordingOptions>) -> Result<std::uint64_t> {
      backend_ = backend;
      return 8;
    };
    work_.list_ports = [] { return Result<std::vector<Device>>(std::vector<Device>{{"COM3", "Port \"A\"", "ID\\1"}}); };
    work_.send_serial = [this](std::uint64_t, std::vector<std::uint8_t> bytes) -> Result<SendWait> {
      sent_ = bytes;
      return SendWait([] { return Result<void>(); });
    };
  }

  // Dispatches one call and waits for its answer, whether it came before dispatch returned or
  // later from the runtime.
  Answer run(std::string command, std::string_view args) {
    PendingCall pending;
    CommandContext context{work_, runtime_, desktop_};
    EXPECT_TRUE(dispatch_command(context, pending.make(std::move(command), args)));
    return pending.wait();
  }

  CommandWork work_;
  TaskRuntime runtime_;
  testing::FakeDesktop desktop_;
  std::vector<std::uint64_t> polled_ids_;
  std::optional<Device> connected_;
  std::optional<RecordingOptions> recording_;
  std::optional<MonitorBackend> backend_;
  std::vector<std::uint8_t> sent_;
};

TEST_F(DispatchTest, UnknownNamesAreNotRecognised) {
  // Matching is exact: case, a trailing space, a bare prefix and a trailing underscore all fail to
  // match.
  for (const char* name : {"List_serial", "list_serial ", "", "poll", "list_owned_virtual_pairs_", "POLL_SERIAL"}) {
    PendingCall pending;
    CommandContext context{work_, runtime_, desktop_};
    EXPECT_FALSE(dispatch_command(context, pending.make(name, "{}"))) << name;
    EXPECT_FALSE(pending.ready()) << name;
    EXPECT_EQ(command_not_found_text(name), "Command " + std::string(name) + " not found");
  }
}

TEST_F(DispatchTest, CommandsWithoutWorkInThisBuildAreUnknown) {
  PendingCall pending;
  CommandContext context{work_, runtime_, desktop_};
  // These names return false like unknown names, because this build has no work behind them.
  EXPECT_FALSE(dispatch_command(context, pending.make("create_virtual_pair", "{}")));
  EXPECT_FALSE(dispatch_command(context, pending.make("list_owned_virtual_pairs", "{}")));
}

// A failure text may carry a path that is not UTF-8 (a save's temporary file); the page gets
// UTF-8 only.
TEST_F(DispatchTest, FailureTextsReachThePageAsUtf8) {
  work_.disconnect_serial = [](std::uint64_t) -> Result<PollResult> {
    return std::unexpected(std::string("Could not write at path \"/rec/\xFF\""));
  };
  // The byte that is not UTF-8 is replaced in the answer, so the payload reaches the page as valid
  // UTF-8.
  EXPECT_EQ(run("disconnect_serial", R"({"sessionId":1})"),
            (Answer{false, "Could not write at path \"/rec/\xEF\xBF\xBD\""}));
}

TEST_F(DispatchTest, ArgumentDecodingFailures) {
  struct Case {
    const char* command;
    const char* args;
    const char* text;
  };
  // Each text names the failing argument and the command, then the decoder's reason. The cases
  // cover a missing key, wrong types, a negative and a fractional number for a u64, a null, a
  // struct, a byte above 255 and a variant name. Variant names are matched case-sensitively. A
  // device may also be given as an array of its fields in order.
  const Case cases[] = {
      {"poll_serial", "{}",
       "invalid args `sessionId` for command `poll_serial`: command poll_serial missing required key sessionId"},
      {"poll_serial", R"({"sessionId":"1"})",
       "invalid args `sessionId` for command `poll_serial`: invalid type: string \"1\", expected u64"},
      {"poll_serial", R"({"sessionId":-1})",
       "invalid args `sessionId` for command `poll_serial`: invalid value: integer `-1`, expected u64"},
      {"poll_serial", R"({"sessionId":1.5})",
       "invalid args `sessionId` for command `poll_serial`: invalid type: floating point `1.5`, expected u64"},
      {"disconnect_serial", R"({"sessionId":null})",
       "invalid args `sessionId` for command `disconnect_serial`: invalid type: null, expected u64"},
      {"connect_serial", R"({"device":5,"settings":"x"})",
       "invalid args `device` for command `connect_serial`: invalid type: integer `5`, expected struct Device"},
      {"connect_serial", R"({"device":{"name":"COM1","label":"l","identity":"i"}})",
       "invalid args `settings` for command `connect_serial`: command connect_serial missing required key settings"},
      {"connect_serial",
       R"({"device":["COM1","l","i"],"settings":{"baud":9600,"dataBits":8,"parity":"none","stopBits":1,"flowControl":"none"},"recording":"x"})",
       "invalid args `recording` for command `connect_serial`: invalid type: string \"x\", expected struct RecordingOptions"},
      {"start_monitor", R"({"device":["COM1","l","i"],"backend":"USBPcap"})",
       "invalid args `backend` for command `start_monitor`: unknown variant `USBPcap`, expected `usbPcap` or `pro`"},
      {"send_serial", R"({"sessionId":1,"bytes":[1,256]})",
       "invalid args `bytes` for command `send_serial`: invalid value: integer `256`, expected u8"},
      {"send_serial", R"({"sessionId":1})",
       "invalid args `bytes` for command `send_serial`: command send_serial missing required key bytes"},
      {"delete_virtual_pair", R"({"identity":1,"token":"t"})",
       "invalid args `identity` for command `delete_virtual_pair`: invalid type: integer `1`, expected a string"},
  };
  // Giving delete_virtual_pair work makes it dispatchable, so its arguments are decoded and
  // refused.
  work_.delete_virtual_pair = [](std::string, std::string) { return Result<void>(); };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.command, c.args), (Answer{false, c.text})) << c.command << " " << c.args;
  }
  // No stub ran for any of the refused calls.
  EXPECT_TRUE(polled_ids_.empty());
  EXPECT_FALSE(connected_.has_value());
  EXPECT_TRUE(sent_.empty());
}

TEST_F(DispatchTest, OptionalArgumentsAcceptNullAndAbsence) {
  // An unknown extra key inside the device is ignored.
  const std::string device = R"("device":{"name":"COM1","label":"l","identity":"i","extra":[{}]})";
  const std::string settings = R"("settings":{"baud":9600,"dataBits":8,"parity":"none","stopBits":1,"flowControl":"none"})";
  for (const std::string& recording : {std::string(), std::string(R"(,"recording":null)")}) {
    // recording_ is set beforehand, so an empty value afterwards proves the stub got an empty
    // recording, both when the key is absent and when it is null.
    recording_ = RecordingOptions{"set before", 1, 1};
    EXPECT_EQ(run("connect_serial", "{" + device + "," + settings + recording + "}"), (Answer{true, "7"}));
    EXPECT_FALSE(recording_.has_value());
  }
  EXPECT_EQ(connected_, (Device{"COM1", "l", "i"}));

  EXPECT_EQ(run("start_monitor", "{" + device + "}"), (Answer{true, "8"}));
  EXPECT_FALSE(backend_.has_value());
  // The backend is given as an object keyed by its variant name, with null content.
  EXPECT_EQ(run("start_monitor", "{" + device + R"(,"backend":{"pro":null}})"), (Answer{true, "8"}));
  EXPECT_EQ(backend_, MonitorBackend::pro);
}

TEST_F(DispatchTest, AnswersAreWrittenAsJson) {
  EXPECT_EQ(run("list_serial", "{}"), (Answer{true, R"([{"name":"COM3","label":"Port \"A\"","identity":"ID\\1"}])"}));
  EXPECT_EQ(run("list_monitor_ports", "{}"), run("list_serial", "{}"));
  // An unknown key such as state is ignored. The poll answer lists records, dropped, active, error
  // and recording.
  EXPECT_EQ(run("poll_serial", R"({"sessionId":3,"state":"ignored"})"),
            (Answer{true, R"({"records":[],"dropped":0,"active":true,"error":null,"recording":null})"}));
  EXPECT_EQ(polled_ids_, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(run("disconnect_serial", R"({"sessionId":3})"), (Answer{false, "The serial session is closed."}));
  // A successful send answers JSON null.
  EXPECT_EQ(run("send_serial", R"({"sessionId":3,"bytes":[0,255]})"), (Answer{true, "null"}));
  EXPECT_EQ(sent_, (std::vector<std::uint8_t>{0, 255}));
}

// Arguments are read from the text as the object they form: a repeated key counts with its last
// value, and a payload longer than any send takes is checked to its end but kept only up to one
// byte past the longest, which the send then refuses by its length.
TEST_F(DispatchTest, RepeatedKeysAndLongPayloads) {
  EXPECT_TRUE(run("poll_serial", R"({"sessionId":"x","sessionId":4})").ok);
  EXPECT_EQ(polled_ids_, (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(run("poll_serial", R"({"sessionId":4,"sessionId":"x"})"),
            (Answer{false, "invalid args `sessionId` for command `poll_serial`: invalid type: string \"x\", expected u64"}));

  std::string payload;
  // Builds 10000 bytes of 7, far past what one send takes. A trailing 300 is still found, because
  // the whole array is checked.
  for (int i = 0; i < 10000; ++i) payload += i == 0 ? "7" : ",7";
  EXPECT_EQ(run("send_serial", R"({"sessionId":3,"bytes":[)" + payload + ",300]}"),
            (Answer{false, "invalid args `bytes` for command `send_serial`: invalid value: integer `300`, expected u8"}));
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(run("send_serial", R"({"sessionId":3,"bytes":[)" + payload + "]}"), (Answer{true, "null"}));
  // Only max_send_payload + 1 bytes reach the send, which then refuses the payload by its length.
  EXPECT_EQ(sent_, std::vector<std::uint8_t>(max_send_payload + 1, 7));
}

TEST_F(DispatchTest, SyncCommandsAnswerBeforeReturning) {
  PendingCall pending;
  CommandContext context{work_, runtime_, desktop_};
  // poll_serial answers before dispatch returns.
  ASSERT_TRUE(dispatch_command(context, pending.make("poll_serial", R"({"sessionId":1})")));
  EXPECT_TRUE(pending.ready());
}

TEST_F(DispatchTest, AsyncCommandsDoNotBlockTheDeliveringThread) {
  std::latch release(1);
  // The list work blocks on the latch. dispatch returning while no answer is ready shows that
  // list_serial runs off the calling thread.
  work_.list_ports = [&release] {
    release.wait();
    return Result<std::vector<Device>>(std::vector<Device>{});
  };
  PendingCall pending;
  CommandContext context{work_, runtime_, desktop_};
  ASSERT_TRUE(dispatch_command(context, pending.make("list_serial", "{}")));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pending.ready());
  release.count_down();
  EXPECT_EQ(pending.wait(), (Answer{true, "[]"}));
}

TEST_F(DispatchTest, FailingWorkersAnswerTheRunTimeTexts) {
  // A thrown exception turns into "task N panicked with message" followed by the quoted, escaped
  // message.
  work_.list_ports = []() -> Result<std::vector<Device>> { throw std::runtime_error("port \"x\"\n gone"); };
  const Answer with_message = run("list_serial", "{}");
  EXPECT_FALSE(with_message.ok);
  EXPECT_TRUE(with_message.payload.starts_with("task ")) << with_message;
  EXPECT_TRUE(with_message.payload.ends_with(R"( panicked with message "port \"x\"\n gone")")) << with_message;
  // Takes the task number between "task " and the next space. Task numbers are above zero.
  const std::string number = with_message.payload.substr(5, with_message.payload.find(' ', 5) - 5);
  EXPECT_GT(std::stoull(number), 0u);

  // A thrown value that is not an exception gives no message, only " panicked".
  work_.list_ports = []() -> Result<std::vector<Device>> { throw 42; };
  const Answer without_message = run("list_serial", "{}");
  EXPECT_TRUE(without_message.payload.starts_with("task ")) << without_message;
  EXPECT_TRUE(without_message.payload.ends_with(" panicked")) << without_message;
  // If both tasks had the same number, the first answer would start with the second one's text. A
  // different prefix proves each task gets its own number.
  EXPECT_NE(without_message.payload, with_message.payload.substr(0, without_message.payload.size()));
}

TEST_F(DispatchTest, ATaskFailingBeforeItsBlockingWorkStillAnswers) {
  work_.send_serial = [](std::uint64_t, std::vector<std::uint8_t>) -> Result<SendWait> {
    // A throw from send_serial itself, before any wait exists, is still turned into a panic
    // answer.
    throw std::runtime_error("queue broke");
  };
  const Answer answer = run("send_serial", R"({"sessionId":1,"bytes":[1]})");
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.payload.starts_with("task ")) << answer;
  EXPECT_TRUE(answer.payload.ends_with(R"( panicked with message "queue broke")")) << answer;
}

TEST_F(DispatchTest, RecordingFolderPicker) {
  desktop_.script_folder(std::optional<std::string>("/home/user/captures \"x\""));
  // The chosen path is answered as a JSON string with its quotes escaped. A cancelled dialog
  // answers null.
  EXPECT_EQ(run("pick_recording_folder", "{}"), (Answer{true, R"("/home/user/captures \"x\"")"}));
  desktop_.script_folder(std::optional<std::string>());
  EXPECT_EQ(run("pick_recording_folder", "{}"), (Answer{true, "null"}));
  desktop_.script_folder(std::optional<std::string>("/tmp/bad\xff"));
  // A path that is not valid UTF-8 cannot be written as JSON, and the call answers the JSON error.
  EXPECT_EQ(run("pick_recording_folder", "{}"),
            (Answer{false, "JSON error: path contains invalid UTF-8 characters"}));
  for (const auto& shown : desktop_.shown()) {
    EXPECT_EQ(shown.kind, "folder");
    EXPECT_EQ(shown.title, "Choose recording folder");
  }
  // Each of the three picks showed one folder dialog with the same title.
  EXPECT_EQ(desktop_.shown().size(), 3u);
}

TEST_F(DispatchTest, UsbPcapDownloadPage) {
  const std::string url(usbpcap_download_url());
  ASSERT_FALSE(url.empty());
  EXPECT_EQ(run("open_usbpcap_download", "{}"), (Answer{true, "null"}));
  desktop_.set_browser_available(false);
  // Without a browser the call fails with a text that gives the link. Both attempts were shown,
  // and the first shown entry is the link itself.
  EXPECT_EQ(run("open_usbpcap_download", "{}"),
            (Answer{false, "Could not open the browser. Visit " + url + " to download USBPcap."}));
  const auto shown = desktop_.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, url);
}

TEST(TaskRuntimeTest, WorkNotStartedWhenTheRunTimeStopsIsCancelled) {
  std::promise<std::string> second;
  std::latch first_running(1);
  std::atomic<bool> release{false};
  std::thread releaser;
  {
    // The runtime is destroyed at the end of this block while the first job still waits on
    // release. The second job has not started and is cancelled.
    TaskRuntime runtime(1, 1);
    runtime.spawn_blocking<int>(
        [&] {
          first_running.count_down();
          while (!release.load()) std::this_thread::sleep_for(1ms);
          return 1;
        },
        [](std::expected<int, std::string>) {});
    first_running.wait();
    runtime.spawn_blocking<int>([] { return 2; },
                                [&](std::expected<int, std::string> outcome) {
                                  second.set_value(outcome ? std::string("ran") : outcome.error());
                                });
    // The releaser lets the first job finish about 20 ms later, after destruction has begun, so
    // the block can end.
    releaser = std::thread([&] {
      std::this_thread::sleep_for(20ms);
      release = true;
    });
  }  // stops the run time while the first job still runs
  releaser.join();
  const std::string text = second.get_future().get();
  EXPECT_TRUE(text.starts_with("task ")) << text;
  EXPECT_TRUE(text.ends_with(" was cancelled")) << text;
}

TEST(TaskRuntimeTest, BlockingWorkSubmittedTogetherRunsAtTheSameTime) {
  // Two dialogs open at once must not wait for each other: each job waits until both run.
  std::atomic<int> running{0};
  std::promise<bool> first;
  std::promise<bool> second;
  auto job = [&running] {
    ++running;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (running.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return running.load() == 2;
  };
  TaskRuntime runtime;
  // One worker that has finished its job and sits idle: both new jobs must not be handed to it.
  std::promise<void> warmed;
  runtime.spawn_blocking<int>([] { return 0; }, [&](std::expected<int, std::string>) { warmed.set_value(); });
  warmed.get_future().get();
  // The pause lets the warmed worker go idle before the two jobs arrive.
  std::this_thread::sleep_for(20ms);
  // Each job reports whether it saw both jobs running within its 5 s deadline.
  runtime.spawn_blocking<bool>(job, [&](std::expected<bool, std::string> met) { first.set_value(met.value_or(false)); });
  runtime.spawn_blocking<bool>(job, [&](std::expected<bool, std::string> met) { second.set_value(met.value_or(false)); });
  EXPECT_TRUE(first.get_future().get());
  EXPECT_TRUE(second.get_future().get());
}

TEST(TaskRuntimeTest, PanicTextsQuoteTheMessage) {
  // Quotes, backslashes and tabs are escaped inside the quoted message.
  EXPECT_EQ(TaskRuntime::panic_text(3, "a\"b\\c\td"), R"(task 3 panicked with message "a\"b\\c\td")");
  // C1 controls are control characters too; other text beyond ASCII stays as it is.
  EXPECT_EQ(TaskRuntime::panic_text(6, "a\x01\x7f\xc2\x85\xc3\xa9\n"),
            "task 6 panicked with message \"a\\u{1}\\u{7f}\\u{85}\xc3\xa9\\n\"");
  // A null message leaves out the "with message" part.
  EXPECT_EQ(TaskRuntime::panic_text(4, nullptr), "task 4 panicked");
  EXPECT_EQ(TaskRuntime::cancelled_text(5), "task 5 was cancelled");
}

}  // namespace
}  // namespace wren
