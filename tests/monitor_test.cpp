/*
 * Tests the capture monitor in three parts. The first is parsing the reader's record lines, gap
 * lines and status messages, and the second is finding the reader program next to the executable.
 * The third runs the back end against a scripted reader program built with the tests; a symlink
 * puts it where the reader is looked for, and the steps it follows go in a script file beside it.
 * These tests check what the supervisor worker puts into the traffic buffer and which texts a
 * failed start answers. TearDown checks that every test leaves no child process, stop semaphore or
 * extra open descriptor.
 */
#include "capture/monitor.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_files.hpp"
#include "fakes/hooked_processes.hpp"
#include "os/linux/mounts.hpp"
#include "support/test_support.hpp"

namespace wren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- the record line ------------------------------------------------------------------------

std::string byte_tokens(std::size_t count) {
  // Gives count byte tokens of value 0x5A, each after a space, to append after the status field;
  // byte_tokens(2) is " 5a 5a".
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += " 5a";
  return out;
}

// A record of nullopt means the line must be refused.
struct LineCase {
  const char* title;
  std::string line;
  std::optional<ReaderRecord> record;
};

ReaderRecord reader_record(std::uint64_t sequence, double elapsed, Direction direction, std::uint64_t transferred,
                           std::vector<std::uint8_t> bytes, std::uint32_t status) {
  return ReaderRecord{sequence, elapsed, direction, transferred, std::move(bytes), status};
}

class RecordLine : public ::testing::TestWithParam<LineCase> {};

// EXPECT_EQ finds -0.0 equal to 0, so the sign bit is compared as well to show that an elapsed of
// -0 stays negative zero.
TEST_P(RecordLine, Decodes) {
  const auto& c = GetParam();
  const auto record = parse_capture_record_line(c.line);
  EXPECT_EQ(record, c.record);
  if (record && c.record) {
    EXPECT_EQ(std::signbit(record->elapsed), std::signbit(c.record->elapsed));
  }
}

// Accepted lines show the rules for each field. Fields can be split by any white space, including
// tab, form feed, CR and LF. The fields after the sequence take a plus sign, and elapsed can also
// be -0, have no digits before or after its point, or underflow to 0. The count after the slash
// may be below the transferred value, and the status can be 1 to 8 hex digits in any case.
// Everything from a bar on is ignored, even a bar just after the last byte. Test names are Case
// plus the index because the titles have spaces.
INSTANTIATE_TEST_SUITE_P(
    Valid, RecordLine,
    ::testing::Values(
        LineCase{"the example", "17 2500.125 RX 3/3 status=0 41 42 0D | any text",
                 reader_record(17, 2500.125, Direction::rx, 3, {0x41, 0x42, 0x0D}, 0)},
        LineCase{"count zero", "1 0 TX 0/0 status=0", reader_record(1, 0, Direction::tx, 0, {}, 0)},
        LineCase{"count zero with more transferred", "2 3 TX 9/0 status=0", reader_record(2, 3, Direction::tx, 9, {}, 0)},
        LineCase{"plus signs, negative zero, either case", "+5 -0 TX +4/+2 status=c0000004 ab CD",
                 reader_record(5, -0.0, Direction::tx, 4, {0xAB, 0xCD}, 0xC0000004)},
        LineCase{"every white space between tokens", "\t2\f1e3 \r RX\t1/1  status=FFFFFFFF\r\n00",
                 reader_record(2, 1000, Direction::rx, 1, {0x00}, 0xFFFFFFFF)},
        LineCase{"the largest sequence", "18446744073709551615 1.5 RX 1/1 status=0 7f",
                 reader_record(18446744073709551615ull, 1.5, Direction::rx, 1, {0x7F}, 0)},
        LineCase{"fraction forms", "3 .5 RX 1/1 status=00000000 01", reader_record(3, 0.5, Direction::rx, 1, {1}, 0)},
        LineCase{"a value too small for a double is zero", "4 1e-400 RX 1/1 status=0 01",
                 reader_record(4, 0, Direction::rx, 1, {1}, 0)},
        LineCase{"a bar right after the bytes", "6 7. RX 2/1 status=1 ff|x y z",
                 reader_record(6, 7, Direction::rx, 2, {0xFF}, 1)},
        LineCase{"4096 bytes", "7 1 RX 4096/4096 status=0" + byte_tokens(4096),
                 reader_record(7, 1, Direction::rx, 4096, std::vector<std::uint8_t>(4096, 0x5A), 0)}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Refused lines: sequence 0, one above the unsigned 64-bit range, two signs or a minus; negative,
// NaN, infinite, overflowing or cut elapsed values; lower-case direction; a count above
// transferred or above 4096; a missing slash or an extra one; a token count that differs from the
// count; a status with 0x, a sign, nine digits, no digits or no field; bytes not of exactly two
// hex digits; and a bar inside a byte or first on the line.
INSTANTIATE_TEST_SUITE_P(
    Refused, RecordLine,
    ::testing::Values(LineCase{"empty", "", std::nullopt}, LineCase{"white space only", " \t ", std::nullopt},
                      LineCase{"sequence 0", "0 1 RX 1/1 status=0 00", std::nullopt},
                      LineCase{"sequence too large", "18446744073709551616 1 RX 1/1 status=0 00", std::nullopt},
                      LineCase{"sequence with two signs", "++1 1 RX 1/1 status=0 00", std::nullopt},
                      LineCase{"negative sequence", "-1 1 RX 1/1 status=0 00", std::nullopt},
                      LineCase{"elapsed -1", "1 -1 RX 1/1 status=0 00", std::nullopt},
                      LineCase{"elapsed with two signs", "1 +-1 RX 1/1 status=0 00", std::nullopt},
                      LineCase{"elapsed not a number", "1 nan RX 1/1 status=0 00", std::nullopt},
                      LineCase{"elapsed infinite", "1 inf RX 1/1 status=0 00", std::nullopt},
                      LineCase{"elapsed too large for a double", "1 1e400 RX 1/1 status=0 00", std::nullopt},
                      LineCase{"elapsed with a cut exponent", "1 1e RX 1/1 status=0 00", std::nullopt},
                      LineCase{"direction in lower case", "1 1 rx 1/1 status=0 00", std::nullopt},
                      LineCase{"count 2 with transferred 1", "1 1 RX 1/2 status=0 00 01", std::nullopt},
                      LineCase{"count 4097", "1 1 RX 4097/4097 status=0" + byte_tokens(4097), std::nullopt},
                      LineCase{"no slash", "1 1 RX 11 status=0 00", std::nullopt},
                      LineCase{"two slashes", "1 1 RX 1/1/1 status=0 00", std::nullopt},
                      LineCase{"one byte token fewer", "1 1 RX 2/2 status=0 00", std::nullopt},
                      LineCase{"one byte token more", "1 1 RX 1/1 status=0 00 01", std::nullopt},
                      LineCase{"status with 0x", "1 1 RX 1/1 status=0x0 00", std::nullopt},
                      LineCase{"status with a sign", "1 1 RX 1/1 status=+1 00", std::nullopt},
                      LineCase{"status too large", "1 1 RX 1/1 status=100000000 00", std::nullopt},
                      LineCase{"status empty", "1 1 RX 1/1 status= 00", std::nullopt},
                      LineCase{"status missing", "1 1 RX 1/1 00", std::nullopt},
                      LineCase{"a byte of one digit", "1 1 RX 1/1 status=0 0", std::nullopt},
                      LineCase{"a byte of three digits", "1 1 RX 1/1 status=0 000", std::nullopt},
                      LineCase{"a byte that is not hexadecimal", "1 1 RX 1/1 status=0 g0", std::nullopt},
                      LineCase{"a bar inside a byte", "1 1 RX 1/1 status=0 0|0", std::nullopt},
                      LineCase{"a bar first", "| 1 1 RX 1/1 status=0 00", std::nullopt}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(CaptureGapLine, OnlyTheExactFormIsALossReport) {
  struct Case {
    const char* line;
    std::optional<std::uint64_t> count;
  };
  // Only the exact sentence with a single space, a capital C and a closing period counts. The
  // number may take a plus sign and must fit in 64 bits unsigned; anything else yields nullopt.
  for (const Case& c : {Case{"Capture gap: 12 records dropped so far.", 12},
                        Case{"Capture gap: +0 records dropped so far.", 0},
                        Case{"Capture gap: 18446744073709551615 records dropped so far.", 18446744073709551615ull},
                        Case{"Capture gap: 18446744073709551616 records dropped so far.", std::nullopt},
                        Case{"Capture gap: twelve records dropped so far.", std::nullopt},
                        Case{"Capture gap:  12 records dropped so far.", std::nullopt},
                        Case{"Capture gap: 12 records dropped so far", std::nullopt},
                        Case{"Capture gap: 12 records dropped so far. ", std::nullopt},
                        Case{"capture gap: 12 records dropped so far.", std::nullopt},
                        Case{"Capture gap: records dropped so far.", std::nullopt}}) {
    EXPECT_EQ(parse_capture_gap_line(c.line), c.count) << c.line;
  }
}

TEST(CaptureReaderMessage, AdvisesOnDenialsAndMissingInterfaces) {
  struct Case {
    const char* text;
    const char* shown;
  };
  for (const Case& c : {
           // Error 5 in the form Windows error 5 with its closing parenthesis becomes the denial
           // advice, even inside an interface message. Windows error 50) does not match. Other
           // interface texts get the driver advice appended after a space, and any other text is
           // shown unchanged.
           Case{"Open failed (Windows error 5) on hub 2", "Capture access was denied. Run Wrenport as administrator on the lab VM."},
           Case{"Capture interface unavailable (Windows error 5)", "Capture access was denied. Run Wrenport as administrator on the lab VM."},
           Case{"Capture interface unavailable for this port.",
                "Capture interface unavailable for this port. Check that the Wrenport capture driver is installed for this port."},
           Case{"Windows error 50)", "Windows error 50)"},
           Case{"The device was removed.", "The device was removed."},
       }) {
    EXPECT_EQ(map_capture_reader_message(c.text), c.shown) << c.text;
  }
}

// ---- where the reader is --------------------------------------------------------------------

TEST(FindCaptureReader, PortableFolderWhenMarkedElseBesideTheExecutable) {
  struct Case {
    const char* title;
    bool marker;
    bool marker_is_folder;
    bool in_package;
    bool beside;
    std::optional<const char*> found;  // relative to the executable's folder; nothing: missing
  };
  // The executable sits at the temporary folder's wren_port. A regular file named portable in the
  // package folder makes only the package's reader count, with no fallback to the one beside the
  // executable. A folder named portable is no marker, and without a marker the package is not
  // looked at.
  for (const Case& c : {Case{"beside", false, false, false, true, "wren-capture"},
                        Case{"portable", true, false, true, true, "Wrenport/wren-capture"},
                        Case{"portable without the reader in the package", true, false, false, true, std::nullopt},
                        Case{"a marker folder is no marker", true, true, true, true, "wren-capture"},
                        Case{"nowhere", false, false, true, false, std::nullopt}}) {
    SCOPED_TRACE(c.title);
    testing::TempDir dir;
    fs::create_directory(dir.path() / "Wrenport");
    if (c.marker && c.marker_is_folder) fs::create_directory(dir.path() / "Wrenport" / "portable");
    if (c.marker && !c.marker_is_folder) testing::write_file(dir.path() / "Wrenport" / "portable", "");
    if (c.in_package) testing::write_file(dir.path() / "Wrenport" / "wren-capture", "");
    if (c.beside) testing::write_file(dir.path() / "wren-capture", "");
    testing::HookedProcesses processes(dir.path() / "wren_port");
    const auto found = find_capture_reader(processes);
    if (c.found) {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, dir.path() / *c.found);
    } else {
      EXPECT_EQ(found, std::unexpected(std::string(capture_reader_missing_text)));
    }
  }
}

TEST(FindCaptureReader, AnUnknownExecutablePathAnswersTheSystemText) {
  // When the executable's path cannot be learned, the start answers that system error's text
  // unchanged.
  testing::HookedProcesses processes(std::unexpected(os::error_from_errno(ENOENT)));
  EXPECT_EQ(find_capture_reader(processes), std::unexpected(os::error_from_errno(ENOENT).text));
}

// ---- the back end against a scripted reader -------------------------------------------------

const fs::path scripted_reader = fs::path(WREN_BINARY_DIR) / "tests" / "scripted_capture_reader";
// An identity with spaces, an ampersand and quotes, checked later to reach the reader as one
// unchanged argument.
constexpr std::string_view identity = "USB\\VID_2E8A&PID_000A\\E6605838 & \"x\"";

// The directory iterator's own descriptor is counted on every call alike, so counts are compared
// only with other calls of this function.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

std::vector<std::string> stop_semaphores() {
  std::vector<std::string> names;
  // Named semaphores show in /dev/shm with a sem. prefix; stop events carry this process's id, so
  // any match means a stop event was left behind.
  const std::string prefix = "sem.Wrenport-" + std::to_string(::getpid()) + "-";
  for (const auto& entry : fs::directory_iterator("/dev/shm")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// Whether this process has a child, running or ended but not yet reaped.
bool has_children() {
  siginfo_t info{};
  // With WNOWAIT nothing is reaped, and with WNOHANG the call does not block. It returns 0 while
  // any child exists, running or ended, and fails when there is none.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

std::string wait_for_file(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return testing::read_file(path);
}

// A recording writer played by the test: it keeps every event until the queue closes.
struct EventLog {
  // Shared pointers let the writer thread and the test reach the same lock and events after the
  // Recorder has been handed off.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<RecordingEvent>> events = std::make_shared<std::vector<RecordingEvent>>();

  Recorder recorder() {
    auto [sender, receiver] = make_channel<RecordingEvent>(recording_queue_capacity);
    auto status = std::make_shared<PoisonMutex<RecordingStatus>>(
        RecordingStatus{"/rec", RecordingState::recording, 0, 0, std::nullopt});
    auto writer = WorkerThread::spawn("wren-recording", [receiver = std::move(receiver), mutex = mutex,
                                                         events = events]() mutable {
      // recv ends the loop once it yields nothing, after the sender inside the Recorder is gone;
      // the test resets the buffer to get there before reading events.
      while (auto event = receiver.recv()) {
        std::lock_guard guard(*mutex);
        events->push_back(std::move(*event));
      }
    });
    return Recorder(std::move(sender), std::move(status), std::move(*writer), "/rec");
  }
};

class CaptureReaderBackend : public ::testing::Test {
 protected:
  // The platform keeps one descriptor open for the rest of the program from the first stop event
  // it makes: made here, so that every test counts its descriptors from there.
  static void SetUpTestSuite() {
    (void)os::make_system_processes()->create_stop_event("wren-test-first-" + std::to_string(::getpid()));
  }

  void SetUp() override {
    // Counted before the symlink is made, and compared in TearDown after the buffer is released.
    descriptors_ = open_descriptors();
    // The link sits beside the executable path given to processes_, so the reader lookup finds the
    // scripted program there.
    fs::create_symlink(scripted_reader, dir_.path() / "wren-capture");
  }

  void TearDown() override {
    // Drops the fixture's buffer first, so a recorder held by it ends before threads and
    // descriptors are checked.
    buffer_.reset();
    EXPECT_FALSE(has_children()) << "a reader process was left";
    EXPECT_EQ(stop_semaphores(), std::vector<std::string>());
    EXPECT_EQ(open_descriptors(), descriptors_) << "a pipe or other descriptor was left open";
  }

  fs::path file(const char* name) const { return dir_.path() / name; }

  void script(const std::string& steps) { testing::write_file(dir_.path() / "wren-capture.script", steps); }

  Result<WorkerThread> start(std::uint64_t session_id = 1) {
    // The back end gets the fixture's stop flag and buffer. It returns once the first status line
    // or the start timeout has decided the start, as FirstStatusLineDecidesTheStart and the
    // silent-reader tests show.
    return start_capture_reader_backend(processes_, *random_, identity, session_id, stop_, buffer_);
  }

  // Starts a script that must start; the supervisor.
  WorkerThread started(const std::string& steps) {
    script(steps);
    auto worker = start();
    EXPECT_TRUE(worker) << worker.error();
    // A failed start yields an empty WorkerThread, so the test goes on and fails on its own
    // expectations.
    return worker ? std::move(*worker) : WorkerThread();
  }

  // Stops the session as a disconnect does.
  void stop(WorkerThread& worker) {
    stop_->set();
    EXPECT_TRUE(worker.join());
  }

  PollResult drained() {
    PollResult result;
    // Reads up to ended_drain_max records; error holds the issue the session reported, if any.
    EXPECT_TRUE(buffer_->with_locked([&](TrafficBuffer& traffic) { result = traffic.drain_buffer(ended_drain_max, false); }));
    return result;
  }

  // The script's pid step writes the reader's process id into this file.
  pid_t reader_pid() { return std::stoi(wait_for_file(file("pid"))); }

  testing::TempDir dir_;
  testing::HookedProcesses processes_{dir_.path() / "wren_port"};
  std::unique_ptr<os::Random> system_random_ = os::make_system_random();
  // Points at the system random unless a test swaps in a ScriptedRandom whose lifetime covers the
  // start.
  os::Random* random_ = system_random_.get();
  SharedStopFlag stop_ = std::make_shared<StopFlag>();
  SharedTrafficBuffer buffer_ = new_traffic_buffer(std::nullopt);
  std::size_t descriptors_ = 0;
};

TEST_F(CaptureReaderBackend, TheReaderGetsTheIdentityTheStopRequestAndTheEventName) {
  testing::ScriptedRandom random({0, 61});
  random_ = &random;
  auto worker = started("args " + file("args").string() + "\nerr Capture started.\nwait-stop\n");
  stop(worker);
  // The event name is the process id, the session id 1, and 16 random characters, which are all A
  // for the scripted draws here.
  const std::string name = "Wrenport-" + std::to_string(::getpid()) + "-1-" + std::string(16, 'A');
  EXPECT_EQ(processes_.stop_event_names(), std::vector<std::string>{name});
  // The script's args step writes each argument followed by a zero byte: the identity whole, then
  // --until-stopped, then the event name.
  EXPECT_EQ(wait_for_file(file("args")), std::string(identity) + '\0' + "--until-stopped" + '\0' + name + '\0');

  // Each session draws its own random part.
  fs::remove(file("args"));
  worker = started("args " + file("args").string() + "\nerr Capture started.\nwait-stop\n");
  stop(worker);
  // The same session id 1 gets a different random part from the next scripted draw.
  EXPECT_EQ(processes_.stop_event_names().back(), "Wrenport-" + std::to_string(::getpid()) + "-1-" + std::string(16, '9'));
}

TEST_F(CaptureReaderBackend, AStopEventNameThatCannotBeDrawnEndsTheStartBeforeAnythingIsMade) {
  testing::ScriptedRandom random({});
  // With no draws left and a failure set, drawing the name fails before any stop event or process
  // is made.
  random.failure = os::error_from_errno(EAGAIN);
  random_ = &random;
  script("err Capture started.\nhang\n");
  EXPECT_EQ(start(), std::unexpected("Could not create the capture stop event. " + random.failure->text));
  EXPECT_TRUE(processes_.stop_event_names().empty());
  EXPECT_EQ(processes_.starts(), 0);
}

TEST_F(CaptureReaderBackend, FirstStatusLineDecidesTheStart) {
  struct Case {
    std::string first;
    std::optional<std::string> failure;
  };
  const std::string denied = "Capture access was denied. Run Wrenport as administrator on the lab VM.";
  // Only a first line starting with the exact Capture started. text starts the session, with extra
  // text or a trailing carriage return allowed. Other texts fail the start after mapping, and a
  // lower-case start is answered unchanged. A line that is not UTF-8, or an exit before any status
  // line, answers the exited text.
  for (const Case& c : {Case{"err Capture started.", std::nullopt},
                        Case{"err Capture started. Hub 1, device 4, endpoints 0x02 and 0x81.", std::nullopt},
                        Case{"err Capture started.\\r", std::nullopt},
                        Case{"err capture started.", "capture started."},
                        Case{"err Could not open the hub (Windows error 5)", denied},
                        Case{"err Capture interface unavailable",
                             "Capture interface unavailable Check that the Wrenport capture driver is installed for "
                             "this port."},
                        Case{"err \\xff\\xfe started", std::string(capture_reader_exited_text)},
                        Case{"exit 0", std::string(capture_reader_exited_text)}}) {
    SCOPED_TRACE(c.first);
    // A failed start sets the stop flag, so each case gets a fresh flag and buffer; removing the
    // pid file makes reader_pid wait for this case's reader.
    buffer_ = new_traffic_buffer(std::nullopt);
    stop_ = std::make_shared<StopFlag>();
    fs::remove(file("pid"));
    script("pid " + file("pid").string() + "\n" + c.first + "\nwait-stop\nexit 0\n");
    auto worker = start();
    const pid_t pid = reader_pid();
    if (c.failure) {
      EXPECT_EQ(worker, std::unexpected(*c.failure));
      EXPECT_TRUE(stop_->is_set());
      EXPECT_FALSE(testing::process_is_alive(pid)) << "a failed start leaves nothing running";
    } else {
      ASSERT_TRUE(worker) << worker.error();
      EXPECT_FALSE(stop_->is_set());
      EXPECT_TRUE(testing::process_is_alive(pid));
      stop(*worker);
      EXPECT_FALSE(testing::process_is_alive(pid));
      // Exit code 0 after a requested stop leaves no issue in the buffer.
      EXPECT_EQ(drained().error, std::nullopt) << "a requested stop with exit code 0 adds nothing";
    }
  }
}

TEST_F(CaptureReaderBackend, AReaderSilentForSixSecondsIsStoppedAndTheStartFails) {
  // The reader writes nothing and waits for the stop. After the start timeout the start signals
  // the stop event, and the reader marks the file and exits.
  script("wait-stop\nmark " + file("stopped").string() + "\nexit 0\n");
  EXPECT_EQ(start(), std::unexpected(std::string(capture_reader_late_text)));
  EXPECT_TRUE(fs::exists(file("stopped"))) << "the stop event was signalled";
}

TEST_F(CaptureReaderBackend, ASilentReaderThatIgnoresTheStopIsEndedThreeSecondsLater) {
  script("pid " + file("pid").string() + "\nhang\n");
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(start(), std::unexpected(std::string(capture_reader_late_text)));
  // A reader that ignores the stop is ended only after the stop timeout that follows the start
  // timeout, so the start takes at least their sum.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, capture_reader_start_timeout + capture_reader_stop_timeout);
  EXPECT_FALSE(testing::process_is_alive(reader_pid()));
}

TEST_F(CaptureReaderBackend, MissingReaderFailsAtOnceAndStartsNothing) {
  // With the link gone, the start fails at lookup, before any stop event or process.
  fs::remove(dir_.path() / "wren-capture");
  EXPECT_EQ(start(), std::unexpected(std::string(capture_reader_missing_text)));
  EXPECT_EQ(processes_.starts(), 0);
  EXPECT_TRUE(processes_.stop_event_names().empty());
}

TEST_F(CaptureReaderBackend, PlatformFailuresEndTheStartWithTheirTexts) {
  const os::Error failure = os::error_from_errno(ENOMEM);
  struct Case {
    const char* title;
    std::function<void(testing::HookedProcesses::Hooks&)> hook;
    std::string answer;
    int starts;
  };
  // Hooks fail one platform step at a time. The stop event and the job fail before the reader is
  // launched, so starts stays at 0, while a failed assignment comes after the launch, so one
  // reader was started and must be ended. Each case clears all hooks first.
  for (const Case& c : {
           Case{"event", [&](auto& h) { h.create_stop_event = [&] { return os::Result<void>(std::unexpected(failure)); }; },
                "Could not create the capture stop event. " + failure.text, 0},
           Case{"job", [&](auto& h) { h.create_job = [&] { return os::Result<void>(std::unexpected(failure)); }; },
                "Could not configure the capture process. " + failure.text, 0},
           Case{"assign", [&](auto& h) { h.assign = [&] { return os::Result<void>(std::unexpected(failure)); }; },
                "Could not manage the capture process. " + failure.text, 1},
       }) {
    SCOPED_TRACE(c.title);
    processes_.hooks = {};
    c.hook(processes_.hooks);
    script("err Capture started.\nhang\n");
    const int starts_before = processes_.starts();
    EXPECT_EQ(start(), std::unexpected(c.answer));
    EXPECT_EQ(processes_.starts() - starts_before, c.starts);
    EXPECT_FALSE(has_children()) << "a reader that was started has been ended";
  }
}

TEST_F(CaptureReaderBackend, AReaderThatCannotBeRunIsALaunchFailure) {
  fs::remove(dir_.path() / "wren-capture");
  testing::write_file(dir_.path() / "wren-capture", "not a program");
  // A file that is not executable fails the launch, answered with the EACCES text after the launch
  // prefix.
  EXPECT_EQ(start(), std::unexpected("Could not launch the capture reader. " + os::error_from_errno(EACCES).text));
}

TEST_F(CaptureReaderBackend, RecordsAreRebasedOnTheFirstDecodedLine) {
  // The first decoded record's elapsed is the time base. So 1000 gives 0 and 1500 gives 500, 900
  // comes before the base and gives 0, and 1000.25 gives 0.25. The script ends without a stop
  // request, so the session reports the ended text of a reader that exits on its own.
  auto worker = started(
      "err Capture started.\n"
      "out 1 1000 RX 1/1 status=0 41\n"
      "out 2 1500 TX 2/2 status=c0000004 42 43\r\n"
      "out 3 900 RX 1/1 status=0 44\n"
      "out-raw 4 1000.25 RX 1/1 status=0 45\n");
  // Joined without a stop: the worker ends by itself once the reader has exited.
  EXPECT_TRUE(worker.join());
  const PollResult result = drained();
  ASSERT_EQ(result.records.size(), 4u);
  const std::vector<double> elapsed{result.records[0].elapsed_ms, result.records[1].elapsed_ms,
                                    result.records[2].elapsed_ms, result.records[3].elapsed_ms};
  EXPECT_EQ(elapsed, (std::vector<double>{0, 500, 0, 0.25}));
  EXPECT_EQ(result.records[1].sequence, 2u);
  EXPECT_EQ(result.records[1].direction, Direction::tx);
  EXPECT_EQ(result.records[1].bytes, (std::vector<std::uint8_t>{0x42, 0x43}));
  EXPECT_EQ(result.records[1].status, std::optional<std::uint32_t>(0xC0000004));
  EXPECT_EQ(result.records[1].transferred, 2u);
  EXPECT_EQ(result.error, std::optional<std::string>(capture_session_ended_text));
}

TEST_F(CaptureReaderBackend, AnEmptyRecordFixesTheTimeBaseButStoresNothing) {
  auto worker = started(
      "err Capture started.\n"
      "out 1 100 RX 0/0 status=0\n"
      "out 2 350 RX 1/1 status=0 41\n"
      "wait-stop\n");
  stop(worker);
  const PollResult result = drained();
  ASSERT_EQ(result.records.size(), 1u);
  EXPECT_EQ(result.records[0].elapsed_ms, 250);
}

TEST_F(CaptureReaderBackend, ALineThatDoesNotDecodeIsAnIssueAndReadingGoesOn) {
  // Sequence 0, text that is not UTF-8 and an empty record line are each undecodable. Each is
  // reported with one issue text, and the record with sequence 5 after it is still read.
  for (const char* bad : {"out 0 1 RX 1/1 status=0 41", "out \\xff\\xfe", "out "}) {
    SCOPED_TRACE(bad);
    buffer_ = new_traffic_buffer(std::nullopt);
    stop_ = std::make_shared<StopFlag>();
    auto worker = started("err Capture started.\n" + std::string(bad) +
                          "\nout 5 1 RX 1/1 status=0 41\nwait-stop\n");
    stop(worker);
    const PollResult result = drained();
    EXPECT_EQ(result.error, std::optional<std::string>(capture_record_undecodable_text));
    ASSERT_EQ(result.records.size(), 1u);
    EXPECT_EQ(result.records[0].sequence, 5u);
  }
}

TEST_F(CaptureReaderBackend, ALineOfTheLargestPayloadIsReadWhole) {
  // Each byte token takes three characters, so this line holds about 12300 bytes and must be read
  // as one line.
  auto worker = started("err Capture started.\nout 9 1 RX 4096/4096 status=0" + byte_tokens(4096) + "\nwait-stop\n");
  stop(worker);
  const PollResult result = drained();
  ASSERT_EQ(result.records.size(), 1u);
  EXPECT_EQ(result.records[0].bytes, std::vector<std::uint8_t>(4096, 0x5A));
  EXPECT_EQ(result.error, std::nullopt);
}

TEST_F(CaptureReaderBackend, LossReportsRaiseTheCountOnceAndOtherLinesAreIssues) {
  EventLog log;
  buffer_ = new_traffic_buffer(log.recorder());
  auto worker = started(
      "err Capture started.\n"
      "err Capture gap: 12 records dropped so far.\n"
      "err Capture gap: 12 records dropped so far.\n"
      "wait-stop\n");
  stop(worker);
  PollResult result = drained();
  EXPECT_EQ(result.dropped, 12u);
  EXPECT_EQ(result.error, std::nullopt);
  buffer_.reset();  // finishes the recording
  EXPECT_EQ(*log.events, std::vector<RecordingEvent>{CaptureGapEvent{12}});

  buffer_ = new_traffic_buffer(std::nullopt);
  stop_ = std::make_shared<StopFlag>();
  worker = started(
      "err Capture started.\n"
      "err Capture gap: twelve records dropped so far.\n"
      "wait-stop\n");
  stop(worker);
  result = drained();
  EXPECT_EQ(result.dropped, 0u);
  EXPECT_EQ(result.error, std::optional<std::string>("Capture gap: twelve records dropped so far."));
}

TEST_F(CaptureReaderBackend, LaterStatusLinesAreMappedIssues) {
  // Status lines after the start are mapped the same way as map_capture_reader_message and become
  // the session's issue.
  auto worker = started("err Capture started.\nerr Capture interface unavailable after a reset\nwait-stop\n");
  stop(worker);
  EXPECT_EQ(drained().error, std::optional<std::string>("Capture interface unavailable after a reset Check that the "
                                                         "Wrenport capture driver is installed for this port."));
}

TEST_F(CaptureReaderBackend, AStatusLineThatIsNotUtf8IsShownLossilyAndReadingGoesOn) {
  // The reader goes on writing to both pipes after the bad line: a status reader that stopped
  // reading would miss the loss report and lose the records behind it.
  auto worker = started(
      "err Capture started.\n"
      "out 1 10 RX 1/1 status=0 41\n"
      "err Hub \\xff\\xc3 reset\n"
      "sleep 100\n"
      "err Capture gap: 3 records dropped so far.\n"
      "out 2 20 RX 1/1 status=0 42\n"
      "err Capture gap: 4 records dropped so far.\n"
      "out 3 30 RX 1/1 status=0 43\n"
      "wait-stop\n"
      "exit 0\n");
  stop(worker);
  const PollResult result = drained();
  std::vector<std::uint64_t> sequences;
  for (const auto& record : result.records) sequences.push_back(record.sequence);
  // Every record after the bad status line arrives. dropped is the last running total, 4, not the
  // sum 3 plus 4.
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(result.dropped, 4u);
  // Each of the two bytes that are not UTF-8 shows up as one replacement sequence in the issue
  // text.
  EXPECT_EQ(result.error, std::optional<std::string>("Hub \xEF\xBF\xBD\xEF\xBF\xBD reset"));
}

TEST_F(CaptureReaderBackend, ExitCodesDecideTheIssue) {
  struct Case {
    const char* title;
    const char* tail;
    bool disconnect;
    std::optional<std::string_view> issue;
  };
  // Exit 0 alone gives the ended text, while exit 0 after a disconnect gives no issue. Exit 3
  // gives the incomplete text either way, and exit 1 gives no issue either way.
  for (const Case& c : {Case{"0 by itself", "exit 0", false, capture_session_ended_text},
                        Case{"0 after a disconnect", "wait-stop\nexit 0", true, std::nullopt},
                        Case{"3 by itself", "exit 3", false, capture_incomplete_text},
                        Case{"3 after a disconnect", "wait-stop\nexit 3", true, capture_incomplete_text},
                        Case{"1 by itself", "exit 1", false, std::nullopt},
                        Case{"1 after a disconnect", "wait-stop\nexit 1", true, std::nullopt}}) {
    SCOPED_TRACE(c.title);
    buffer_ = new_traffic_buffer(std::nullopt);
    stop_ = std::make_shared<StopFlag>();
    auto worker = started("err Capture started.\n" + std::string(c.tail) + "\n");
    if (c.disconnect) {
      stop(worker);
    } else {
      EXPECT_TRUE(worker.join());
    }
    const auto error = drained().error;
    EXPECT_EQ(error, c.issue ? std::optional<std::string>(*c.issue) : std::nullopt);
  }
}

TEST_F(CaptureReaderBackend, AReaderThatIgnoresTheStopIsEndedAfterThreeSeconds) {
  auto worker = started("pid " + file("pid").string() + "\nerr Capture started.\nhang\n");
  const pid_t pid = reader_pid();
  const auto begin = std::chrono::steady_clock::now();
  stop(worker);
  // The stop waits at least the stop timeout before ending a reader that ignores it, and then
  // reports it as unresponsive.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, capture_reader_stop_timeout);
  EXPECT_FALSE(testing::process_is_alive(pid));
  EXPECT_EQ(drained().error, std::optional<std::string>(capture_reader_unresponsive_text));
}

TEST_F(CaptureReaderBackend, AChildOfTheReaderDiesWithTheJob) {
  struct Case {
    const char* title;
    const char* tail;
    bool disconnect;
  };
  // The child keeps both pipes open, so the session can end only when it has gone too.
  for (const Case& c : {Case{"stopped", "wait-stop\nexit 0", true}, Case{"ended by itself", "exit 0", false}}) {
    SCOPED_TRACE(c.title);
    fs::remove(file("child"));
    stop_ = std::make_shared<StopFlag>();
    // The fork-child step writes the child's process id into the file; the child must end within 5
    // s whether the session was stopped or ended by itself.
    auto worker = started("err Capture started.\nfork-child " + file("child").string() + "\n" + c.tail + "\n");
    const pid_t child = std::stoi(wait_for_file(file("child")));
    if (c.disconnect) {
      stop(worker);
    } else {
      EXPECT_TRUE(worker.join());
    }
    EXPECT_TRUE(testing::process_ends_within(child, 5s));
  }
}

// The cgroup.procs file at the root of the cgroup version 2 hierarchy, where one is mounted.
std::optional<fs::path> root_cgroup_procs() {
  for (const os::Mount& mount : os::mounts()) {
    // Only the first cgroup2 mount is used.
    if (mount.type == "cgroup2") return mount.mount_point / "cgroup.procs";
  }
  return std::nullopt;
}

TEST_F(CaptureReaderBackend, AStopEndsWithinItsDeadlinesWhenAChildLeavesTheGroup) {
  // The child keeps both pipes open for 60 s; a stop must neither wait for it nor leave it.
  const auto bound = capture_reader_stop_timeout + capture_reader_drain_timeout + 300ms;
  struct Case {
    const char* title;
    const char* tail;
    bool leaves_the_cgroup;
  };
  for (const Case& c : {Case{"the reader stops", "wait-stop\nexit 0", false},
                        Case{"the reader ignores the stop", "hang", false},
                        Case{"the child also leaves the reader's cgroup", "wait-stop\nexit 0", true}}) {
    SCOPED_TRACE(c.title);
    const auto procs = root_cgroup_procs();
    // The case of a child leaving the cgroup needs a cgroup version 2 mount and is skipped without
    // one.
    if (c.leaves_the_cgroup && !procs) continue;
    fs::remove(file("child"));
    buffer_ = new_traffic_buffer(std::nullopt);
    stop_ = std::make_shared<StopFlag>();
    // The escape-child step starts the child; given the procs path, it also moves the child into
    // the root cgroup.
    auto worker = started("err Capture started.\nescape-child " + file("child").string() +
                          (c.leaves_the_cgroup ? " " + procs->string() : std::string()) +
                          "\nout 1 5 RX 1/1 status=0 41\n" + c.tail + "\n");
    const pid_t child = std::stoi(wait_for_file(file("child")));
    const auto begin = std::chrono::steady_clock::now();
    stop(worker);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, bound);
    // The record written before the stop still reaches the buffer, even though the child holds the
    // pipes.
    EXPECT_EQ(drained().records.size(), 1u);
    if (c.leaves_the_cgroup) {
      // Out of every reach: the stop is bounded all the same; the test ends the child itself.
      ::kill(child, SIGKILL);
    }
    // A child left in the reader's cgroup ends within 500 ms; the one that left is given 5 s after
    // the test's own kill.
    EXPECT_TRUE(testing::process_ends_within(child, c.leaves_the_cgroup ? 5s : 500ms));
  }
}

TEST_F(CaptureReaderBackend, AFailedCheckOfTheReaderEndsIt) {
  const os::Error failure = os::error_from_errno(ECHILD);
  std::atomic<bool> failing{false};
  // The hook runs on the worker's thread while the test flips failing, so the flag is atomic; it
  // fails only after the start has gone through.
  processes_.hooks.exit_code = [&]() -> os::Result<void> {
    if (failing) return std::unexpected(failure);
    return {};
  };
  auto worker = started("pid " + file("pid").string() + "\nerr Capture started.\nhang\n");
  const pid_t pid = reader_pid();
  failing = true;
  // Once the check fails, the worker ends without a stop request, ends the reader and reports the
  // failure with its prefix.
  EXPECT_TRUE(worker.join());
  EXPECT_FALSE(testing::process_is_alive(pid));
  EXPECT_EQ(drained().error, std::optional<std::string>("Could not check the capture reader. " + failure.text));
}

}  // namespace
}  // namespace wren
