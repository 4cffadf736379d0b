/*
 * Tests start_recording and the Recorder it returns: limit checks, choosing and naming the
 * recording folder, the JSON-lines part files with their header, rollover to a new part, the total
 * limit, each failure path, buffered writes, and the overflow path through a SharedTrafficBuffer.
 * The fixture builds every recorder on HookedFiles, so a test can make create or write fail and
 * can count writes and syncs, and on a random source that a test may swap for ScriptedRandom
 * before starting. Most tests send events, then call finish to end the recording and read its
 * final status; others poll the status until it leaves the recording state. The full-disk tests
 * mount a 64 KB tmpfs and are skipped when mounting is not allowed.
 */
#include "recording/recording_writer.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include "base/text.hpp"
#include "fakes/fake_files.hpp"
#include "support/json_tree.hpp"
#include "support/test_support.hpp"

namespace wren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HookedFiles;
using testing::ScriptedRandom;
using testing::TempDir;

// One MiB, 1024 * 1024 bytes, the unit in which both limits are given.
constexpr std::uint64_t mib = 1048576;
// The device of every recording; its port and identity reach each part header, with the identity's
// backslashes escaped as JSON.
const Device device{"COM3", "USB Serial (COM3)", "USB\\VID_0403&PID_6001\\A1"};

// Elapsed time equals the sequence, the payload is size copies of one byte value, there is no
// status, and transferred equals size, so line_of gives a repeatable line length.
Record traffic(std::uint64_t sequence, std::size_t size, Direction direction = Direction::rx) {
  return Record{sequence, static_cast<double>(sequence), direction, std::vector<std::uint8_t>(size, 171), std::nullopt,
                size};
}

// Serializes an event exactly as it lands in a part, newline included, so its size is the number
// of bytes one line costs against the limits.
std::string line_of(const RecordingEvent& event) {
  std::string line;
  serialize_recording_event(line, event);
  return line + "\n";
}

// Each returned line keeps its newline, so a last element without one is a tail the writer never
// finished; an empty file gives no lines.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  const std::string text = testing::read_file(file);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // an unterminated tail
      break;
    }
    // The length end - start + 1 takes in the newline: "ab\nc" gives "ab\n" and then the tail "c".
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

// Sorted by path, so part-000001 comes before part-000002; with zero padding to six digits, name
// order is part order.
std::vector<fs::path> parts_in(const fs::path& folder) {
  std::vector<fs::path> parts;
  for (const auto& entry : fs::directory_iterator(folder)) parts.push_back(entry.path());
  std::sort(parts.begin(), parts.end());
  return parts;
}

class RecordingWriter : public ::testing::Test {
 protected:
  // Options are the folder, the part size and the total size, both in MiB; without a directory the
  // test's temporary folder is used, and "control" becomes the header's source.
  std::expected<Recorder, std::string> start(std::uint64_t file_mib, std::uint64_t total_mib,
                                             std::optional<fs::path> directory = std::nullopt) {
    return start_recording(files_, *random_, RecordingOptions{(directory ? *directory : dir_.path()).string(), file_mib, total_mib},
                           device, "control");
  }

  // Waits until the writer has left the recording state (it ended on a limit or an error).
  static RecordingStatus wait_for_end(const Recorder& recorder) {
    // Polls at most 10000 times, 1 ms apart, so it gives up after at least ten seconds.
    for (int i = 0; i < 10000; ++i) {
      RecordingStatus status = recorder.status_for_poll();
      if (status.state != RecordingState::recording) return status;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "the writer did not end";
    return recorder.status_for_poll();
  }

  // The status read right after finish_recorder is the final one, which tests compare against what
  // they expect.
  static RecordingStatus finish(Recorder& recorder) {
    recorder.finish_recorder();
    return recorder.status_for_poll();
  }

  TempDir dir_;
  HookedFiles files_;
  // start dereferences random_ each time it is called, so a test that replaces it first controls
  // the folder suffix.
  std::unique_ptr<os::Random> random_ = os::make_system_random();
};

// One pair of limits in MiB and whether start_recording should take them.
struct LimitCase {
  std::uint64_t file_mib;
  std::uint64_t total_mib;
  bool accepted;
};

class RecordingLimits : public RecordingWriter, public ::testing::WithParamInterface<LimitCase> {};

// Refused limits must fail with recording_limits_text and leave the folder empty; accepted ones
// create exactly one recording folder.
TEST_P(RecordingLimits, AreCheckedBeforeAnythingIsCreated) {
  auto recorder = start(GetParam().file_mib, GetParam().total_mib);
  if (!GetParam().accepted) {
    EXPECT_EQ(recorder.error(), recording_limits_text);
    EXPECT_TRUE(parts_in(dir_.path()).empty());
    return;
  }
  ASSERT_TRUE(recorder.has_value()) << recorder.error();
  EXPECT_EQ(parts_in(dir_.path()).size(), 1u);  // the recording folder
  // A recording that saw no traffic completes empty and removes its folder.
  EXPECT_EQ(finish(*recorder), (RecordingStatus{recorder->status_for_poll().directory, RecordingState::complete, 0, 0,
                                                std::nullopt}));
  // An empty recording leaves nothing behind, not even its folder.
  EXPECT_TRUE(parts_in(dir_.path()).empty());
}

// The cases bound the part size to 1 to 4096 MiB and the total to at most 1048576 MiB, and refuse
// a part size larger than the total (2 against 1); 0, 4097 and 1048577 sit just outside.
INSTANTIATE_TEST_SUITE_P(Cases, RecordingLimits,
                         ::testing::Values(LimitCase{0, 1, false}, LimitCase{4097, 4097, false},
                                           LimitCase{2, 1, false}, LimitCase{1, 1048577, false},
                                           LimitCase{4096, 1048576, true}, LimitCase{1, 1, true},
                                           LimitCase{4096, 4096, true}));

// Each error joins a fixed sentence to the system text and number: a missing folder fails on
// access (2), a plain file fails when the recording folder is made inside it (20).
TEST_F(RecordingWriter, ChosenFolderFailures) {
  EXPECT_EQ(start(1, 1, dir_.path() / "missing").error(),
            "Could not access the recording folder. No such file or directory (os error 2)");
  testing::write_file(dir_.path() / "plain-file", "x");
  EXPECT_EQ(start(1, 1, dir_.path() / "plain-file").error(),
            "Could not create a recording folder. Not a directory (os error 20)");
}

// The system would read the path only up to the NUL: the recording would go to another folder.
TEST_F(RecordingWriter, NulInTheChosenFolderIsRefused) {
  fs::create_directory(dir_.path() / "chosen");
  // The length constructor keeps the NUL and "/elsewhere" in the string; a plain literal would
  // stop at the NUL.
  const fs::path with_nul = (dir_.path() / "chosen").string() + std::string("\0/elsewhere", 11);
  const auto recorder = start(1, 1, with_nul);
  ASSERT_FALSE(recorder.has_value()) << "recorded into " << recorder->status_for_poll().directory;
  EXPECT_EQ(recorder.error(), "Could not access the recording folder. Invalid argument (os error 22)");
  // Refusal comes before anything is made inside the chosen folder.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "chosen"));
}

TEST_F(RecordingWriter, FolderIsMadeInTheCanonicalFormOfTheChosenFolder) {
  fs::create_directory(dir_.path() / "real");
  fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "link");
  // A relative path that runs through a symlink, a ".." and the symlink again; the reported folder
  // must be the resolved real path.
  const fs::path relative = fs::relative(dir_.path() / "link" / ".." / "link", fs::current_path());
  auto recorder = start(1, 1, relative);
  ASSERT_TRUE(recorder.has_value()) << recorder.error();
  const std::string directory = recorder->status_for_poll().directory;
  const std::string real = fs::canonical(dir_.path() / "real").string();
  // The new folder is Wrenport- plus six letters or digits, made directly inside the real folder.
  EXPECT_TRUE(std::regex_match(directory, std::regex(real + "/Wrenport-[A-Za-z0-9]{6}"))) << directory;
  EXPECT_TRUE(fs::is_directory(directory));
}

// A folder name in another encoding (Latin-1 here) reaches every poll: the poll's JSON stays UTF-8.
TEST_F(RecordingWriter, FolderNameThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  // A lone 0xE9 byte is not valid UTF-8, so the folder path cannot be copied into JSON as it is.
  fs::create_directory(dir_.path() / "rec\xE9");
  auto recorder = start(1, 1, dir_.path() / "rec\xE9");
  ASSERT_TRUE(recorder.has_value()) << recorder.error();
  std::string json;
  serialize_recording_status(json, recorder->status_for_poll());
  EXPECT_TRUE(is_valid_utf8(json)) << json;
  // EF BF BD is the UTF-8 form of the replacement character U+FFFD, standing where the 0xE9 byte
  // was.
  EXPECT_NE(json.find("/rec\xEF\xBF\xBD/Wrenport-"), std::string::npos) << json;
}

TEST_F(RecordingWriter, TakenFolderNameMakesAnotherOneDrawn) {
  // The test expects the bytes 0 and 1 to give the suffixes AAAAAA and BBBBBB; the folder made
  // next takes AAAAAA, so a second draw is needed.
  random_ = std::make_unique<ScriptedRandom>(std::deque<std::uint8_t>{0, 1});
  fs::create_directory(dir_.path() / "Wrenport-AAAAAA");
  auto recorder = start(1, 1);
  ASSERT_TRUE(recorder.has_value()) << recorder.error();
  EXPECT_EQ(recorder->status_for_poll().directory, (dir_.path() / "Wrenport-BBBBBB").string());
}

TEST_F(RecordingWriter, FolderSuffixRedrawsBytesThatWouldFavourSomeCharacters) {
  // 248 and above are redrawn; 123 is 61 past a whole alphabet of 62: the last character, '9'.
  random_ = std::make_unique<ScriptedRandom>(std::deque<std::uint8_t>{248, 255, 123});
  // 248 is 4 * 62, so bytes 0 to 247 reach each character exactly four times; 248 to 255 would
  // give the first eight characters a fifth chance.
  auto recorder = start(1, 1);
  ASSERT_TRUE(recorder.has_value()) << recorder.error();
  EXPECT_EQ(recorder->status_for_poll().directory, (dir_.path() / "Wrenport-999999").string());
}

TEST_F(RecordingWriter, FirstEventMakesTheFirstPartWithItsHeaderAndEveryLineForm) {
  // Taken before and after start, these bound the header's start time, which must fall between
  // them.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto recorder = start(1, 1);
  ASSERT_TRUE(recorder.has_value());
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  // A missing status serializes as null and 12.0 keeps its decimal point.
  recorder->send_to_recorder(Record{1, 12.0, Direction::tx, {1, 2, 255}, std::nullopt, 3});
  // A status is written as a plain unsigned decimal: 0xC0000011 becomes 3221225489.
  recorder->send_to_recorder(Record{2, 0.5, Direction::rx, {0}, 0xC0000011u, 1});
  // A NaN elapsed time becomes null, while a status of 0 stays 0 rather than null.
  recorder->send_to_recorder(Record{3, std::nan(""), Direction::rx, {9}, 0u, 1});
  recorder->send_to_recorder(CaptureGapEvent{42});
  // Quotes, the backslash and the newline must come out escaped in the JSON line.
  recorder->send_to_recorder(CaptureIssueEvent{"Lost \"sync\" at C:\\dev\n"});
  const RecordingStatus status = finish(*recorder);

  const auto parts = parts_in(status.directory);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].filename(), "part-000001.jsonl");
  const auto lines = lines_of(parts[0]);
  // The header plus the five events; no part exists until the first event arrives.
  ASSERT_EQ(lines.size(), 6u);

  const std::regex header(
      R"(\{"type":"header","version":1,"port":"COM3","identity":"USB\\\\VID_0403&PID_6001\\\\A1","source":"control",)"
      R"("startedUnixMs":([0-9]+),"part":1\}\n)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, header)) << lines[0];
  const long long started = std::stoll(match[1]);
  EXPECT_GE(started, before);
  EXPECT_LE(started, after);

  EXPECT_EQ(lines[1], "{\"type\":\"traffic\",\"sequence\":1,\"elapsedMs\":12.0,\"direction\":\"TX\",\"bytes\":[1,2,255],"
                      "\"status\":null,\"transferred\":3}\n");
  EXPECT_EQ(lines[2], "{\"type\":\"traffic\",\"sequence\":2,\"elapsedMs\":0.5,\"direction\":\"RX\",\"bytes\":[0],"
                      "\"status\":3221225489,\"transferred\":1}\n");
  EXPECT_EQ(lines[3], "{\"type\":\"traffic\",\"sequence\":3,\"elapsedMs\":null,\"direction\":\"RX\",\"bytes\":[9],"
                      "\"status\":0,\"transferred\":1}\n");
  EXPECT_EQ(lines[4], "{\"type\":\"captureGap\",\"dropped\":42}\n");
  EXPECT_EQ(lines[5], "{\"type\":\"captureIssue\",\"message\":\"Lost \\\"sync\\\" at C:\\\\dev\\n\"}\n");

  EXPECT_EQ(status.state, RecordingState::complete);
  EXPECT_EQ(status.files, 1u);
  EXPECT_EQ(status.bytes, fs::file_size(parts[0]));
  EXPECT_FALSE(status.error.has_value());
}

TEST_F(RecordingWriter, PartIsStartedByTheFirstLineThatDoesNotFit) {
  auto recorder = start(1, 2);
  ASSERT_TRUE(recorder.has_value());
  // Length of the first line; later sequences add a few digits, so it is a close lower bound, each
  // line holding about 16 KB of payload text.
  const std::uint64_t line = line_of(traffic(1, 4000)).size();
  // About 1.5 MiB of lines: enough to spill into a second part, well short of the 2 MiB total.
  const std::uint64_t events = (3 * mib / 2) / line;
  for (std::uint64_t sequence = 1; sequence <= events; ++sequence) recorder->send_to_recorder(traffic(sequence, 4000));
  const RecordingStatus status = finish(*recorder);

  const auto parts = parts_in(status.directory);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].filename(), "part-000002.jsonl");
  const std::uint64_t first_size = fs::file_size(parts[0]);
  EXPECT_LE(first_size, mib);
  // Together with the check above, rollover happens only when the next line would push the part
  // past 1 MiB.
  EXPECT_GT(first_size + line, mib);  // the next line would not have fitted
  for (const auto& part : parts) {
    const auto lines = lines_of(part);
    EXPECT_TRUE(lines[0].starts_with("{\"type\":\"header\"")) << part;
    EXPECT_NE(lines[0].find("\"part\":" + std::string(part == parts[0] ? "1" : "2") + "}"), std::string::npos);
    EXPECT_EQ(lines.back().back(), '\n');
  }
  // Each of the two parts adds one header line to the event lines.
  EXPECT_EQ(lines_of(parts[0]).size() + lines_of(parts[1]).size(), events + 2);
  EXPECT_EQ(status.state, RecordingState::complete);
  EXPECT_EQ(status.files, 2u);
  EXPECT_EQ(status.bytes, first_size + fs::file_size(parts[1]));
  EXPECT_EQ(files_.syncs(), 2);  // each part forced to disk when it closed
}

struct TotalLimitCase {
  std::uint64_t file_mib;
  std::uint64_t total_mib;
  std::size_t parts;
};

class RecordingTotalLimit : public RecordingWriter, public ::testing::WithParamInterface<TotalLimitCase> {};

TEST_P(RecordingTotalLimit, EndsWithLimitReachedAndIgnoresLaterEvents) {
  // The recording must end on its own; finish is called only after that.
  const TotalLimitCase c = GetParam();
  auto recorder = start(c.file_mib, c.total_mib);
  ASSERT_TRUE(recorder.has_value());
  const std::uint64_t line = line_of(traffic(1, 4000)).size();
  // Ten lines more than the total can hold, so the limit is surely reached.
  const std::uint64_t events = (c.total_mib * mib) / line + 10;
  for (std::uint64_t sequence = 1; sequence <= events; ++sequence) recorder->send_to_recorder(traffic(sequence, 4000));
  const RecordingStatus ended = wait_for_end(*recorder);
  EXPECT_EQ(ended.state, RecordingState::limit_reached);
  EXPECT_FALSE(ended.error.has_value());

  recorder->send_to_recorder(traffic(events + 1, 4000));  // the session goes on; the event is dropped
  // Events dropped after the limit do not count as an overflow.
  EXPECT_FALSE(recorder->overflow());
  const RecordingStatus status = finish(*recorder);
  // Finishing after the limit leaves the status exactly as the limit left it.
  EXPECT_EQ(status, ended);

  const auto parts = parts_in(status.directory);
  ASSERT_EQ(parts.size(), c.parts);
  std::uint64_t total = 0;
  for (const auto& part : parts) total += fs::file_size(part);
  EXPECT_LE(total, c.total_mib * mib);
  // The parts fill up to the total, and one more line would have gone past it.
  EXPECT_GT(total + line, c.total_mib * mib);
  EXPECT_EQ(status.bytes, total);
  EXPECT_EQ(status.files, c.parts);
}

// Each part fills its own limit, so the part count equals total over part size.
INSTANTIATE_TEST_SUITE_P(Cases, RecordingTotalLimit,
                         ::testing::Values(TotalLimitCase{1, 1, 1}, TotalLimitCase{1, 2, 2}, TotalLimitCase{1, 3, 3}));

TEST_F(RecordingWriter, RecordLargerThanAPartFailsAndKeepsWhatWasWritten) {
  auto recorder = start(1, 4);
  ASSERT_TRUE(recorder.has_value());
  recorder->send_to_recorder(traffic(1, 10));
  // 300000 payload bytes, each written as "171,", make a line larger than the 1 MiB part.
  recorder->send_to_recorder(traffic(2, 300000));  // about 1.2 MB as a line
  const RecordingStatus status = finish(*recorder);
  EXPECT_EQ(status.state, RecordingState::failed);
  // The disk-write sentence is followed by the writer's reason.
  EXPECT_EQ(status.error, "Recording stopped because the disk write failed. A record is larger than the configured file size.");
  const auto parts = parts_in(status.directory);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(lines_of(parts[0]).size(), 2u);  // the part the error left open was written out
  EXPECT_EQ(status.files, 1u);
  EXPECT_EQ(status.bytes, fs::file_size(parts[0]));
}

// Unlike the previous test, no part was ever made, so the failure leaves no files and the folder
// is removed.
TEST_F(RecordingWriter, FailureBeforeAnyPartRemovesTheFolder) {
  auto recorder = start(1, 4);
  ASSERT_TRUE(recorder.has_value());
  recorder->send_to_recorder(traffic(1, 300000));
  const RecordingStatus status = finish(*recorder);
  EXPECT_EQ(status.state, RecordingState::failed);
  EXPECT_EQ(status.files, 0u);
  EXPECT_FALSE(fs::exists(status.directory));
}

TEST_F(RecordingWriter, ExistingPartFileIsNeverOverwritten) {
  auto recorder = start(1, 1);
  ASSERT_TRUE(recorder.has_value());
  const fs::path folder = recorder->status_for_poll().directory;
  // A file already holding the first part's name makes the create fail (17) and keeps its contents
  // untouched.
  testing::write_file(folder / "part-000001.jsonl", "mine");
  recorder->send_to_recorder(traffic(1, 10));
  const RecordingStatus status = finish(*recorder);
  EXPECT_EQ(status.state, RecordingState::failed);
  EXPECT_EQ(status.error, "Recording stopped because the disk write failed. File exists (os error 17)");
  EXPECT_EQ(testing::read_file(folder / "part-000001.jsonl"), "mine");
}

TEST_F(RecordingWriter, PartCreationFailureEndsTheRecordingFailed) {
  // Every create is refused with EACCES; with no part made, the folder is removed as well.
  files_.hooks.create = [](std::string_view) -> os::Result<void> { return std::unexpected(os::error_from_errno(EACCES)); };
  auto recorder = start(1, 1);
  ASSERT_TRUE(recorder.has_value());
  recorder->send_to_recorder(traffic(1, 10));
  const RecordingStatus status = finish(*recorder);
  EXPECT_EQ(status.state, RecordingState::failed);
  EXPECT_EQ(status.error, "Recording stopped because the disk write failed. Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(status.directory));
}

TEST_F(RecordingWriter, WritesGoThroughTheBufferAndReachTheFileWithinAboutASecond) {
  auto recorder = start(1, 1);
  ASSERT_TRUE(recorder.has_value());
  for (std::uint64_t sequence = 1; sequence <= 200; ++sequence) recorder->send_to_recorder(traffic(sequence, 10));
  const fs::path part = fs::path(recorder->status_for_poll().directory) / "part-000001.jsonl";
  // With the recording still open and idle, the buffered lines are written out by the timer.
  std::size_t lines = 0;
  // At most 500 checks 10 ms apart, about five seconds, stopping once the header and all 200 lines
  // are there.
  for (int i = 0; i < 500 && lines != 201; ++i) {
    std::this_thread::sleep_for(10ms);
    if (fs::exists(part)) lines = lines_of(part).size();
  }
  EXPECT_EQ(lines, 201u);
  EXPECT_LT(files_.writes(), 10);  // about 14 KB of lines in 8 KB pieces, not one write per line
  EXPECT_EQ(files_.syncs(), 0);    // no forced sync while the part stays open
  (void)finish(*recorder);
  // Closing the part on finish forces exactly one sync.
  EXPECT_EQ(files_.syncs(), 1);
}

TEST_F(RecordingWriter, LineAsLargeAsTheBufferGoesStraightToTheFile) {
  std::vector<std::string> writes;
  std::mutex mutex;
  // The hook runs on the writer's thread, so the list is guarded by the mutex.
  files_.hooks.write = [&](std::string_view bytes) -> os::Result<void> {
    std::lock_guard guard(mutex);
    writes.emplace_back(bytes);
    return {};
  };
  auto recorder = start(1, 1);
  ASSERT_TRUE(recorder.has_value());
  recorder->send_to_recorder(traffic(1, 3000));  // a line of about 12 KB
  (void)finish(*recorder);
  // Two writes in order: the buffer holding the header is written out first, then the oversized
  // line whole in one write.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_TRUE(writes[0].starts_with("{\"type\":\"header\""));  // the buffer, written out first
  EXPECT_EQ(writes[1], line_of(traffic(1, 3000)));
}

TEST_F(RecordingWriter, WriterThatFailsIsReportedAsStoppedUnexpectedly) {
  // An exception from a write must end the recording with the generic text, not escape the writer.
  files_.hooks.write = [](std::string_view) -> os::Result<void> { throw std::runtime_error("disk driver fault"); };
  auto recorder = start(1, 1);
  ASSERT_TRUE(recorder.has_value());
  recorder->send_to_recorder(traffic(1, 3000));
  const RecordingStatus status = finish(*recorder);
  EXPECT_EQ(status.state, RecordingState::failed);
  EXPECT_EQ(status.error, "The recording writer stopped unexpectedly.");
}

TEST_F(RecordingWriter, WriterThatFallsBehindEndsTheRecordingWithoutSlowingTraffic) {
  std::promise<void> disk_back;
  std::shared_future<void> disk = disk_back.get_future().share();
  // The hook captures the shared future by value and blocks every write until the promise is set.
  files_.hooks.write = [disk](std::string_view) -> os::Result<void> {
    disk.wait();  // a disk that stalls
    return {};
  };
  auto recorder = start(16, 64);
  ASSERT_TRUE(recorder.has_value());
  // The recorder moves into the traffic buffer, which passes on each pushed record.
  SharedTrafficBuffer buffer = new_traffic_buffer(std::move(*recorder));

  constexpr std::uint64_t pushed = 6000;
  auto pushing = std::async(std::launch::async, [&] {
    const std::uint8_t bytes[100] = {};
    for (std::uint64_t sequence = 1; sequence <= pushed; ++sequence) {
      (void)buffer->with_locked(
          [&](TrafficBuffer& b) { b.push_record(sequence, 0.0, Direction::rx, bytes, 100, std::nullopt); });
    }
  });
  // The pushes never wait for the stalled disk.
  const bool done = pushing.wait_for(60s) == std::future_status::ready;
  // Frees a stalled writer if the pushes hung, so the failing test can still end.
  if (!done) disk_back.set_value();
  ASSERT_TRUE(done) << "the traffic waited for the recording writer";

  PollResult running;
  // While the session runs, a drain returns running_drain_max records, and the recording already
  // reports the overflow as failed.
  ASSERT_TRUE(buffer->with_locked([&](TrafficBuffer& b) { running = b.drain_buffer(running_drain_max, true); }));
  EXPECT_EQ(running.records.size(), running_drain_max);
  ASSERT_TRUE(running.recording.has_value());
  EXPECT_EQ(running.recording->state, RecordingState::failed);
  EXPECT_EQ(running.recording->error, std::string(recording_overflow_text));

  disk_back.set_value();
  PollResult ended;
  ASSERT_TRUE(buffer->with_locked([&](TrafficBuffer& b) { ended = b.drain_buffer(ended_drain_max, false); }));
  EXPECT_EQ(ended.recording->state, RecordingState::failed);
  EXPECT_EQ(ended.recording->error, std::string(recording_overflow_text));
  // Files written so far were kept: what was queued before the overflow, in order, nothing after.
  const auto lines = lines_of(fs::path(ended.recording->directory) / "part-000001.jsonl");
  // More than a full queue reached the file, and fewer lines than were pushed.
  ASSERT_GT(lines.size(), recording_queue_capacity);
  EXPECT_LT(lines.size() - 1, pushed);
  // Line i holds sequence i: what was queued went out without gaps or reordering.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("{\"type\":\"traffic\",\"sequence\":" + std::to_string(i) + ",")) << i;
  }
  EXPECT_EQ(ended.recording->bytes, fs::file_size(fs::path(ended.recording->directory) / "part-000001.jsonl"));
}

// A file system that runs full mid-part: a small tmpfs mounted for the test.
class RecordingOnFullDisk : public RecordingWriter {
 protected:
  // Each test gets a tmpfs of 64 KB; mounting needs root, so without it the test is skipped.
  void SetUp() override {
    mount_point_ = dir_.path() / "small";
    fs::create_directory(mount_point_);
    if (mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    // A detached unmount succeeds even if a file on the mount is still open.
    if (mounted_) umount2(mount_point_.c_str(), MNT_DETACH);
  }

  fs::path mount_point_;
  // Keeps TearDown from unmounting when SetUp skipped.
  bool mounted_ = false;
};

TEST_F(RecordingOnFullDisk, FailsWithTheDiskWriteTextKeepsReadablePartsAndTheSessionGoesOn) {
  auto recorder = start(1, 4, mount_point_);
  ASSERT_TRUE(recorder.has_value()) << recorder.error();
  const std::string folder = recorder->status_for_poll().directory;
  SharedTrafficBuffer buffer = new_traffic_buffer(std::move(*recorder));

  const std::vector<std::uint8_t> bytes(1000, 171);  // about 4 KB a line: the disk is full after ~16
  auto push = [&](std::uint64_t sequence) {
    return buffer->with_locked(
        [&](TrafficBuffer& b) { b.push_record(sequence, 0.0, Direction::rx, bytes, bytes.size(), std::nullopt); });
  };
  for (std::uint64_t sequence = 1; sequence <= 200; ++sequence) ASSERT_TRUE(push(sequence));

  RecordingStatus status;
  for (int i = 0; i < 10000; ++i) {
    // A drain of zero records only reads the recording status; this polls every 1 ms for about ten
    // seconds.
    ASSERT_TRUE(buffer->with_locked([&](TrafficBuffer& b) { status = *b.drain_buffer(0, true).recording; }));
    if (status.state != RecordingState::recording) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(status.state, RecordingState::failed);
  EXPECT_EQ(status.error, "Recording stopped because the disk write failed. No space left on device (os error 28)");

  // The session goes on: later traffic still enters the ring, the recording stays failed.
  for (std::uint64_t sequence = 201; sequence <= 210; ++sequence) ASSERT_TRUE(push(sequence));
  PollResult ended;
  ASSERT_TRUE(buffer->with_locked([&](TrafficBuffer& b) { ended = b.drain_buffer(ended_drain_max, false); }));
  // The ring still holds all 210 records: the failed recording did not stop traffic.
  EXPECT_EQ(ended.records.size(), 210u);
  EXPECT_EQ(ended.records.back().sequence, 210u);
  EXPECT_EQ(ended.recording->state, RecordingState::failed);
  EXPECT_EQ(ended.recording->error, status.error);
  // Drops the buffer, and the recorder it holds, before the file is read back.
  buffer.reset();

  // What reached the disk reads back line by line; only an unterminated tail can be cut short.
  const auto lines = lines_of(fs::path(folder) / "part-000001.jsonl");
  ASSERT_GE(lines.size(), 2u);
  std::uint64_t expected_sequence = 1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Only the last line may lack its newline; any earlier one fails the check.
    if (lines[i].back() != '\n') {
      EXPECT_EQ(i, lines.size() - 1);
      break;
    }
    auto value = json::parse_value(lines[i]);
    ASSERT_TRUE(value.has_value()) << value.error();
    if (i == 0) {
      EXPECT_EQ(*value->find("type")->get_if<std::string>(), "header");
    } else {
      // Sequences run on from 1 with no gap up to the last whole line.
      EXPECT_EQ(*value->find("sequence")->get_if<std::uint64_t>(), expected_sequence++);
    }
  }
}

// A write that the full disk cuts short must not leave half a line, and the status must not count
// what never reached the disk. Line sizes that do not divide the buffer make the cut fall mid-line.
TEST_F(RecordingOnFullDisk, EveryPartEndsWithAWholeLineAndBytesCountWhatIsOnDisk) {
  // Lines of roughly 2.8, 5.2 and 11.6 KB, none dividing the buffer evenly, so the disk fills
  // partway through a line.
  for (const std::size_t payload : {700u, 1300u, 2900u}) {
    SCOPED_TRACE(payload);
    auto recorder = start(1, 4, mount_point_);
    ASSERT_TRUE(recorder.has_value()) << recorder.error();
    const fs::path folder = recorder->status_for_poll().directory;
    SharedTrafficBuffer buffer = new_traffic_buffer(std::move(*recorder));
    const std::vector<std::uint8_t> bytes(payload, 171);
    for (std::uint64_t sequence = 1; sequence <= 200; ++sequence) {
      ASSERT_TRUE(buffer->with_locked(
          [&](TrafficBuffer& b) { b.push_record(sequence, 0.0, Direction::rx, bytes, bytes.size(), std::nullopt); }));
    }
    PollResult ended;
    // A final drain ends the recording, which must have failed on the full disk.
    ASSERT_TRUE(buffer->with_locked([&](TrafficBuffer& b) { ended = b.drain_buffer(ended_drain_max, false); }));
    buffer.reset();
    ASSERT_EQ(ended.recording->state, RecordingState::failed);

    std::uint64_t on_disk = 0;
    for (const fs::path& part : parts_in(folder)) {
      on_disk += fs::file_size(part);
      const auto lines = lines_of(part);
      ASSERT_FALSE(lines.empty());
      for (const std::string& line : lines) {
        // Stricter than the previous test: no part may end in a torn line.
        ASSERT_TRUE(line.ends_with('\n')) << part << " ends in a torn line of " << line.size() << " bytes";
        EXPECT_TRUE(json::parse_value(line).has_value());
      }
    }
    // The reported byte count must match the sum of the part sizes on disk.
    EXPECT_EQ(ended.recording->bytes, on_disk);
    // Frees the small tmpfs so the next payload starts with room.
    fs::remove_all(folder);
  }
}

// Numbers pad to six digits and simply grow longer past 999999.
TEST(RecordingPartNames, SixDigitsThenMore) {
  EXPECT_EQ(part_file_name(1), "part-000001.jsonl");
  EXPECT_EQ(part_file_name(42), "part-000042.jsonl");
  EXPECT_EQ(part_file_name(999999), "part-999999.jsonl");
  EXPECT_EQ(part_file_name(1000000), "part-1000000.jsonl");
}

}  // namespace
}  // namespace wren
