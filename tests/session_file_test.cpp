/*
 * Tests the session document through validation, reading, atomic writing and the blocking dialogs.
 * One table of single changes to a valid document pins validate_session's rules and the order it
 * checks them. Reading is tested for its size limit, exact parser texts with positions, and the
 * forms it accepts. Writes go through HookedFiles, whose hooks watch or fail each write, sync and
 * rename, and ScriptedRandom, whose draws fix the temporary name. The new document must reach a
 * temporary file beside the destination and be synced before one rename replaces it. The dialog
 * wrappers run against FakeDesktop, which plays scripted choices.
 */
#include "session_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <regex>
#include <thread>

#include "fakes/fake_desktop.hpp"
#include "fakes/fake_files.hpp"
#include "support/test_support.hpp"

namespace wren {
namespace {

namespace fs = std::filesystem;
using testing::FakeDesktop;
using testing::HookedFiles;
using testing::ScriptedRandom;
using testing::TempDir;

// The four fixed texts the code under test returns; comparisons are exact, so any change to their
// wording must be made here as well.
constexpr const char* metadata_text = "Invalid session metadata or record count.";
constexpr const char* traffic_text = "Invalid session traffic or payload limit exceeded.";
constexpr const char* version_text = "This session file version is unsupported.";
constexpr const char* not_regular_text = "The chosen path is not a regular file.";

// A record with the given sequence, 1.5 ms elapsed, direction RX, size bytes of 0x41, and no
// status or transferred count.
DocumentRecord record(std::uint64_t sequence, std::size_t size = 2) {
  return DocumentRecord{sequence, 1.5, "RX", std::vector<std::uint8_t>(size, 0x41), std::nullopt, std::nullopt};
}

// Passes every rule: version 1, source control, port COM3, and a TX record whose transferred count
// of 2 equals its 2 payload bytes.
SessionFile valid_document() {
  return SessionFile{1, "control", "COM3", "USB\\VID_0403&PID_6001\\A1", "2024-05-01T10:00:00.000Z", 3, 4,
                     {record(1), DocumentRecord{2, 2.25, "TX", {0, 255}, 7u, 2u}}};
}

// Lists names, hidden ones included, sorted so the comparisons do not depend on the order in which
// the folder yields them.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---- validation -------------------------------------------------------------------------------

struct ValidationCase {
  const char* name;
  // Applied to a fresh valid_document(), so each case breaks only the rules it means to.
  std::function<void(SessionFile&)> change;
  const char* expected;  // nullptr: passes
};

class SessionValidation : public ::testing::TestWithParam<ValidationCase> {};

// One change per case isolates one rule; where a change breaks two rules, the expected text shows
// which one is checked first.
TEST_P(SessionValidation, ChecksTheRulesInOrder) {
  SessionFile file = valid_document();
  GetParam().change(file);
  const auto result = validate_session(file);
  if (GetParam().expected == nullptr) {
    EXPECT_TRUE(result.has_value()) << result.error();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GetParam().expected);
  }
}

// Sequences run from 1 to count, each record holding size bytes.
std::vector<DocumentRecord> records_of_sizes(std::size_t count, std::size_t size) {
  std::vector<DocumentRecord> records;
  for (std::size_t i = 1; i <= count; ++i) records.push_back(record(i, size));
  return records;
}

// The table sets these limits through passing and failing neighbours. port is COM plus a decimal
// number with no leading zero and no upper bound. identity is 1 to 2048 characters and started_at
// 1 to 40. There are at most 6000 records. Sequences start at 1 and strictly rise, with gaps
// allowed. elapsed must be finite and not negative, and -0.0 passes. direction is exactly RX or
// TX. A payload holds at most 4096 bytes, and status is never checked.
const ValidationCase validation_cases[] = {
    {"valid", [](SessionFile&) {}, nullptr},
    {"version_checked_first",
     [](SessionFile& f) {
       // Both version and port are broken and the version text is expected, so the version is
       // checked first.
       f.version = 2;
       f.port = "COM0";
     },
     version_text},
    {"version_zero", [](SessionFile& f) { f.version = 0; }, version_text},
    {"monitor_source", [](SessionFile& f) { f.source = "monitor"; }, nullptr},
    {"source_case", [](SessionFile& f) { f.source = "Control"; }, metadata_text},
    {"port_com10", [](SessionFile& f) { f.port = "COM10"; }, nullptr},
    {"port_many_digits", [](SessionFile& f) { f.port = "COM123456789012345678901234567890"; }, nullptr},
    {"port_com0", [](SessionFile& f) { f.port = "COM0"; }, metadata_text},
    {"port_leading_zero", [](SessionFile& f) { f.port = "COM01"; }, metadata_text},
    {"port_no_digits", [](SessionFile& f) { f.port = "COM"; }, metadata_text},
    {"port_lower_case", [](SessionFile& f) { f.port = "com3"; }, metadata_text},
    {"port_trailing_letter", [](SessionFile& f) { f.port = "COM3a"; }, metadata_text},
    {"identity_2048", [](SessionFile& f) { f.identity = std::string(2048, 'i'); }, nullptr},
    {"identity_2049", [](SessionFile& f) { f.identity = std::string(2049, 'i'); }, metadata_text},
    {"identity_empty", [](SessionFile& f) { f.identity.clear(); }, metadata_text},
    {"started_at_40", [](SessionFile& f) { f.started_at = std::string(40, 's'); }, nullptr},
    {"started_at_41", [](SessionFile& f) { f.started_at = std::string(41, 's'); }, metadata_text},
    {"started_at_empty", [](SessionFile& f) { f.started_at.clear(); }, metadata_text},
    {"records_6000", [](SessionFile& f) { f.records = records_of_sizes(6000, 1); }, nullptr},
    {"records_6001_whatever_they_hold",
     [](SessionFile& f) {
       // 6001 records with a bad direction give the metadata text, so the count is checked before
       // any record.
       f.records = records_of_sizes(6001, 1);
       f.records[0].direction = "bad";
     },
     metadata_text},
    {"records_empty", [](SessionFile& f) { f.records.clear(); }, nullptr},
    {"sequence_gaps", [](SessionFile& f) { f.records = {record(1), record(2), record(5)}; }, nullptr},
    {"sequence_repeated", [](SessionFile& f) { f.records = {record(1), record(1)}; }, traffic_text},
    {"sequence_falling", [](SessionFile& f) { f.records = {record(3), record(2)}; }, traffic_text},
    {"sequence_zero", [](SessionFile& f) { f.records = {record(0)}; }, traffic_text},
    {"elapsed_zero", [](SessionFile& f) { f.records[0].elapsed_ms = 0.0; }, nullptr},
    {"elapsed_negative_zero", [](SessionFile& f) { f.records[0].elapsed_ms = -0.0; }, nullptr},
    {"elapsed_may_fall",
     [](SessionFile& f) {
       // Elapsed times may fall from one record to the next.
       f.records[0].elapsed_ms = 100.0;
       f.records[1].elapsed_ms = 5.0;
     },
     nullptr},
    {"elapsed_negative", [](SessionFile& f) { f.records[1].elapsed_ms = -0.001; }, traffic_text},
    {"elapsed_nan", [](SessionFile& f) { f.records[0].elapsed_ms = std::nan(""); }, traffic_text},
    {"elapsed_infinite",
     [](SessionFile& f) { f.records[0].elapsed_ms = std::numeric_limits<double>::infinity(); }, traffic_text},
    {"direction_lower_case", [](SessionFile& f) { f.records[0].direction = "tx"; }, traffic_text},
    {"direction_one_letter", [](SessionFile& f) { f.records[0].direction = "T"; }, traffic_text},
    {"direction_three_letters", [](SessionFile& f) { f.records[0].direction = "TXX"; }, traffic_text},
    {"payload_empty", [](SessionFile& f) { f.records[0].bytes.clear(); }, nullptr},
    {"payload_4096", [](SessionFile& f) { f.records[0].bytes.assign(4096, 1); }, nullptr},
    {"payload_4097", [](SessionFile& f) { f.records[1].bytes.assign(4097, 1); }, traffic_text},
    {"transferred_absent", [](SessionFile& f) { f.records[1].transferred.reset(); }, nullptr},
    {"transferred_below_payload",
     [](SessionFile& f) {
       // A transferred count may be absent or at least the payload size: 10 against 11 bytes fails
       // here, while 11 against 10 bytes, in the next case, passes.
       f.records[0].bytes.assign(11, 1);
       f.records[0].transferred = 10;
     },
     traffic_text},
    {"transferred_above_payload",
     [](SessionFile& f) {
       f.records[0].bytes.assign(10, 1);
       f.records[0].transferred = 11;
     },
     nullptr},
    {"status_unchecked", [](SessionFile& f) { f.records[0].status = 0xFFFFFFFFu; }, nullptr},
    {"total_2_mib", [](SessionFile& f) { f.records = records_of_sizes(512, 4096); }, nullptr},
    {"total_one_byte_more",
     [](SessionFile& f) {
       // 512 records of 4096 bytes make 2,097,152 bytes, exactly 2 MiB, which passes; one more
       // 1-byte record makes 2,097,153 and fails.
       f.records = records_of_sizes(512, 4096);
       f.records.push_back(record(513, 1));
     },
     traffic_text},
};

INSTANTIATE_TEST_SUITE_P(Cases, SessionValidation, ::testing::ValuesIn(validation_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- reading ----------------------------------------------------------------------------------

class SessionFileRead : public ::testing::Test {
 protected:
  // Writes the text to a fresh file in the temporary folder and reads it back through the system's
  // files.
  std::expected<SessionFile, std::string> read_text(std::string_view text) {
    const fs::path path = dir_.path() / "input.wrenport";
    testing::write_file(path, text);
    return read_session_file(*files_, path.string());
  }
  // The document as serialize_session_file writes it, which most read tests start from.
  std::string valid_text() {
    std::string text;
    serialize_session_file(text, valid_document());
    return text;
  }

  TempDir dir_;
  std::unique_ptr<os::Files> files_ = os::make_system_files();
};

TEST_F(SessionFileRead, WrittenDocumentReadsBackEqual) {
  auto read = read_text(valid_text());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, valid_document());
}

// Each message is a fixed prefix for the step that failed, followed by the system text: a missing
// file fails at the open, a directory only at the read.
TEST_F(SessionFileRead, OpenAndReadFailuresCarryTheSystemText) {
  auto missing = read_session_file(*files_, (dir_.path() / "missing.wrenport").string());
  EXPECT_EQ(missing.error(), "Could not open the session. No such file or directory (os error 2)");
  auto folder = read_session_file(*files_, dir_.path().string());
  EXPECT_EQ(folder.error(), "Could not read the session file. Is a directory (os error 21)");
}

// Only a regular file is read: a pipe or a device would leave the worker waiting in the open or the
// read for good. The read runs on a thread of its own so that a hang fails the test instead of
// stopping it.
TEST_F(SessionFileRead, PipeOrDeviceIsRefusedAtOnce) {
  // A FIFO opened for reading waits for a writer, and /dev/ptmx is a device; both must be refused
  // without any wait.
  const fs::path fifo = dir_.path() / "pipe.wrenport";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo.string(), std::string("/dev/ptmx")}) {
    SCOPED_TRACE(path);
    // The promise and the files are shared with the detached thread, so they outlive the test if
    // the read never returns.
    auto answer = std::make_shared<std::promise<std::expected<SessionFile, std::string>>>();
    auto answered = answer->get_future();
    std::shared_ptr<os::Files> files = os::make_system_files();
    // Detached so that a read that hangs does not hold up the end of the test.
    std::thread([answer, files, path] { answer->set_value(read_session_file(*files, path)); }).detach();
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(1)), std::future_status::ready) << "no answer within a second";
    const auto read = answered.get();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), std::string("Could not open the session. ") + not_regular_text);
  }
}

TEST_F(SessionFileRead, SizeLimitIsExactly16MiB) {
  std::string text = valid_text();
  // session_file_max_bytes is 16 × 1,048,576 = 16,777,216; padding with spaces up to it keeps the
  // document valid.
  text.append(session_file_max_bytes - text.size(), ' ');  // trailing whitespace is allowed
  ASSERT_EQ(text.size(), 16777216u);
  auto at_limit = read_text(text);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_EQ(*at_limit, valid_document());

  // One byte past the limit is refused before parsing.
  text.push_back(' ');
  ASSERT_EQ(text.size(), 16777217u);
  EXPECT_EQ(read_text(text).error(), "The session file exceeds 16 MiB.");
  // Not parsed: a larger file of anything gives the same text.
  EXPECT_EQ(read_text(std::string(16777218, '{')).error(), "The session file exceeds 16 MiB.");
}

struct ReaderCase {
  const char* name;
  std::string text;
  std::string reader_text;  // the text between the prefix and " at line"
};

class SessionFileReader : public SessionFileRead, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(SessionFileReader, ReaderErrorsGetThePrefixAndAPosition) {
  const auto read = read_text(GetParam().text);
  ASSERT_FALSE(read.has_value());
  // Each regex-special character of the expected reader text gets a backslash, so it matches
  // literally and only the line and column numbers are left open.
  const std::regex expected("Invalid Wrenport session file\\. " +
                            std::regex_replace(GetParam().reader_text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                            " at line [0-9]+ column [0-9]+");
  EXPECT_TRUE(std::regex_match(read.error(), expected)) << read.error();
}

// Each case pairs a syntax fault with the exact reader text expected between the prefix and the
// position. The array form must have 8 elements: 7 reports the length and 9 reports trailing
// characters.
const ReaderCase reader_cases[] = {
    {"empty", "", "EOF while parsing a value"},
    {"only_whitespace", " \t\r\n", "EOF while parsing a value"},
    {"bom", "\xEF\xBB\xBF{}", "expected value"},
    {"trailing_characters", R"({"version":1,"source":"control","port":"COM3","identity":"x","startedAt":"t","dropped":0,"discarded":0,"records":[]}x)",
     "trailing characters"},
    {"duplicate_key", R"({"version":1,"version":1})", "duplicate field `version`"},
    {"missing_records", R"({"version":1,"source":"control","port":"COM3","identity":"x","startedAt":"t","dropped":0,"discarded":0})",
     "missing field `records`"},
    {"array_of_seven", R"([1,"control","COM3","x","t",0,0])", "invalid length 7, expected struct SessionFile with 8 elements"},
    {"array_of_nine", R"([1,"control","COM3","x","t",0,0,[],5])", "trailing characters"},
    {"unterminated_object", R"({"version":1)", "EOF while parsing an object"},
    {"unterminated_list", R"({"other":[1)", "EOF while parsing a list"},
    {"value_missing_in_list", R"({"other":[1,)", "EOF while parsing a value"},
    {"list_separator", R"({"other":[1 2]})", "expected `,` or `]`"},
    {"bad_literal", R"({"other":nul})", "expected ident"},
    {"bad_number", R"({"other":-})", "invalid number"},
    {"unterminated_string", R"({"vers)", "EOF while parsing a string"},
    {"missing_colon", R"({"version" 1})", "expected `:`"},
    {"bad_separator", R"({"version":1 "source":"x"})", "expected `,` or `}`"},
    {"trailing_comma", R"({"version":1,})", "trailing comma"},
    {"key_not_string", R"({1:2})", "key must be a string"},
    {"invalid_escape", R"({"source":"\q"})", "invalid escape"},
    {"control_character", "{\"source\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
    {"wrong_type", R"({"version":"1"})", "invalid type: string \"1\", expected u32"},
    {"too_deep", "{\"other\":" + std::string(127, '[') + std::string(127, ']') + "}", "recursion limit exceeded"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SessionFileReader, ::testing::ValuesIn(reader_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionFileRead, EmptyFileAndByteOrderMarkReportTheirPositions) {
  EXPECT_EQ(read_text("").error(), "Invalid Wrenport session file. EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(read_text("\xEF\xBB\xBF" + valid_text()).error(),
            "Invalid Wrenport session file. expected value at line 1 column 1");
  EXPECT_EQ(read_text(valid_text() + "\n x").error(),
            "Invalid Wrenport session file. trailing characters at line 2 column 2");
}

TEST_F(SessionFileRead, NestingUpTo127LevelsIsAccepted) {
  std::string text = valid_text();
  // Inserted right after the opening brace, the outer object plus 126 arrays make 127 levels,
  // which pass. The too_deep case, with 127 arrays, makes 128 levels and is refused.
  text.insert(1, "\"other\":" + std::string(126, '[') + std::string(126, ']') + ",");
  auto read = read_text(text);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, valid_document());
}

TEST_F(SessionFileRead, WhitespaceArrayFormAndUnknownKeysAreAccepted) {
  // The array form lists the fields in declaration order, with each record as an array of
  // sequence, elapsed, direction, bytes, status and transferred. Spaces around every token and a
  // trailing CRLF are accepted.
  const std::string array_form =
      " [ 1 , \"control\" , \"COM3\" , \"id\" , \"t\" , 0 , 0 , [ [1, 7, \"TX\", [1,2], null, null] ] ] \r\n";
  auto from_array = read_text(array_form);
  ASSERT_TRUE(from_array.has_value()) << from_array.error();
  // The integer 7 in the elapsed slot is read as the double 7.0.
  EXPECT_EQ(from_array->records.at(0).elapsed_ms, 7.0);

  std::string written;
  // Saved again, it is written compactly in object form, with elapsedMs as 7.0 and the absent
  // status and transferred as null.
  serialize_session_file(written, *from_array);  // saved again in the object form
  EXPECT_EQ(written,
            R"({"version":1,"source":"control","port":"COM3","identity":"id","startedAt":"t","dropped":0,)"
            R"("discarded":0,"records":[{"sequence":1,"elapsedMs":7.0,"direction":"TX","bytes":[1,2],"status":null,)"
            R"("transferred":null}]})");

  // Unknown keys at the top level or inside a record, however nested, are skipped. A record with
  // no status or transferred key reads both as absent.
  auto with_extra = read_text(
      R"({"extra":{"a":[1,{"b":null}]},"version":1,"source":"monitor","port":"COM9","identity":"id",)"
      R"("startedAt":"t","dropped":1,"discarded":2,"records":[{"sequence":4,"elapsedMs":0,"direction":"RX",)"
      R"("bytes":[],"more":"x"}]})");
  ASSERT_TRUE(with_extra.has_value()) << with_extra.error();
  EXPECT_EQ(with_extra->records.at(0), (DocumentRecord{4, 0.0, "RX", {}, std::nullopt, std::nullopt}));
}

// Failures of validate_session come back as the bare rule text, without the reader's prefix.
TEST_F(SessionFileRead, ValidationMessageComesWithoutPrefix) {
  SessionFile file = valid_document();
  file.version = 2;
  std::string text;
  serialize_session_file(text, file);
  EXPECT_EQ(read_text(text).error(), version_text);
}

// ---- writing ----------------------------------------------------------------------------------

class SessionFileWrite : public ::testing::Test {
 protected:
  std::expected<void, std::string> write(const fs::path& destination, const SessionFile& file) {
    // Every write in these tests uses the hooked files and the scripted draws, so each step can be
    // watched or made to fail.
    return write_session_file(files_, random_, destination.string(), file);
  }
  // The temporary file sits in the destination's folder, named .tmp plus the drawn suffix, so the
  // rename moves it within that folder.
  std::string temp_path(std::string_view suffix) const { return (dir_.path() / (".tmp" + std::string(suffix))).string(); }

  TempDir dir_;
  HookedFiles files_;
  ScriptedRandom random_{{0, 0, 0, 0}};  // names .tmpAAAAAA
  fs::path destination_ = dir_.path() / "session.wrenport";
};

// One sync: the temporary file is forced to disk once, and afterwards only the destination is left
// in the folder.
TEST_F(SessionFileWrite, WritesTheCompactDocumentAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(write(destination_, valid_document()).has_value());
  std::string expected;
  serialize_session_file(expected, valid_document());
  EXPECT_EQ(testing::read_file(destination_), expected);
  EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{"session.wrenport"});
  EXPECT_EQ(files_.syncs(), 1);
}

TEST_F(SessionFileWrite, SaveOverAnExistingFileReplacesItInOneStep) {
  testing::write_file(destination_, "old contents");
  std::string seen_at_rename;
  // The hook checks the move's two paths and reads the destination just before the move; the later
  // checks show the new contents arrived.
  files_.hooks.rename = [&](std::string_view from, std::string_view to) -> os::Result<void> {
    EXPECT_EQ(from, temp_path("AAAAAA"));
    EXPECT_EQ(to, destination_.string());
    seen_at_rename = testing::read_file(destination_);  // still the old file up to the move
    return {};
  };
  ASSERT_TRUE(write(destination_, valid_document()).has_value());
  EXPECT_EQ(seen_at_rename, "old contents");
  std::string expected;
  serialize_session_file(expected, valid_document());
  EXPECT_EQ(testing::read_file(destination_), expected);
  EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{"session.wrenport"});
}

// Each mode, 0604 included, is set on the old file and must be found unchanged on the file that
// replaced it.
TEST_F(SessionFileWrite, ReplacementKeepsThePermissionsOfTheFileItReplaces) {
  for (const fs::perms mode : {fs::perms(0600), fs::perms(0640), fs::perms(0604)}) {
    testing::write_file(destination_, "old contents");
    fs::permissions(destination_, mode);
    ASSERT_TRUE(write(destination_, valid_document()).has_value());
    EXPECT_EQ(fs::status(destination_).permissions(), mode);
  }
}

// The FIFO is neither opened nor replaced, and no temporary file is left behind.
TEST_F(SessionFileWrite, PipeAtTheDestinationIsRefusedAndKept) {
  ASSERT_EQ(::mkfifo(destination_.c_str(), 0600), 0);
  const auto written = write(destination_, valid_document());
  ASSERT_FALSE(written.has_value()) << "saved over a pipe";
  EXPECT_EQ(written.error(), std::string("Could not replace the session file. ") + not_regular_text);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(destination_)));
  EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{"session.wrenport"});
}

TEST_F(SessionFileWrite, InvalidDocumentTouchesNothing) {
  SessionFile file = valid_document();
  // A 4097-byte payload breaks the 4096-byte limit, so validation fails before any file is made.
  file.records.push_back(DocumentRecord{3, 0.0, "RX", std::vector<std::uint8_t>(4097, 1), 0u, 4097u});
  EXPECT_EQ(write(destination_, file).error(), traffic_text);
  EXPECT_TRUE(folder_names(dir_.path()).empty());
  EXPECT_FALSE(random_.exhausted());  // not even a name was drawn
}

TEST_F(SessionFileWrite, DestinationWithoutFolderIsRefused) {
  // Neither an empty path nor the root names a file inside a folder, so both are refused with the
  // same text.
  for (const char* destination : {"", "/"}) {
    EXPECT_EQ(write_session_file(files_, random_, destination, valid_document()).error(), "Choose a destination folder.");
  }
}

TEST_F(SessionFileWrite, MissingFolderAnswersPrepareWithTheQuotedTemporaryPath) {
  // The folder name holds a backslash and double quotes to show how the temporary path is quoted.
  // Each backslash or quote gets a backslash and the whole path goes in quotes, so no\such
  // "folder" reads no\\such \"folder\" in the message.
  const fs::path folder = dir_.path() / "no\\such \"folder\"";
  const auto result = write(folder / "session.wrenport", valid_document());
  std::string quoted = "\"";
  for (const char c : (folder / ".tmpAAAAAA").string()) {
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  // Prepare is the step that creates the temporary file, which fails because the folder does not
  // exist.
  EXPECT_EQ(result.error(), "Could not prepare the session file. No such file or directory (os error 2) at path " + quoted);
  EXPECT_NE(result.error().find("no\\\\such \\\"folder\\\""), std::string::npos);
}

TEST_F(SessionFileWrite, TakenTemporaryNameMakesAnotherOneDrawn) {
  // The first drawn name is already taken. The scripted draws lead to a second name, and the
  // existing file keeps its contents, so a temporary file is never opened over one that exists.
  testing::write_file(temp_path("AAAAAA"), "someone else's");
  random_ = ScriptedRandom({0, 1});
  ASSERT_TRUE(write(destination_, valid_document()).has_value());
  EXPECT_EQ(testing::read_file(temp_path("AAAAAA")), "someone else's");
  EXPECT_EQ(folder_names(dir_.path()), (std::vector<std::string>{".tmpAAAAAA", "session.wrenport"}));
  EXPECT_TRUE(random_.exhausted());
}

struct WriteFaultCase {
  const char* name;
  std::function<void(HookedFiles::Hooks&)> inject;
  std::string expected;  // "{temp}" stands for the quoted temporary path
};

class SessionFileWriteFault : public SessionFileWrite, public ::testing::WithParamInterface<WriteFaultCase> {};

TEST_P(SessionFileWriteFault, FailureLeavesTheDestinationAndRemovesTheTemporaryFile) {
  testing::write_file(destination_, "old contents");
  // The case's hook makes one step fail; the old destination must survive and no temporary file
  // may remain.
  GetParam().inject(files_.hooks);
  std::string expected = GetParam().expected;
  if (auto at = expected.find("{temp}"); at != std::string::npos) {
    // "{temp}" is six characters long and is replaced by the temporary path in double quotes.
    expected.replace(at, 6, "\"" + temp_path("AAAAAA") + "\"");
  }
  EXPECT_EQ(write(destination_, valid_document()).error(), expected);
  EXPECT_EQ(testing::read_file(destination_), "old contents");
  EXPECT_EQ(folder_names(dir_.path()), std::vector<std::string>{"session.wrenport"});
}

os::Error io_error() { return os::error_from_errno(EIO); }

// Failures while writing name the temporary path; failures at sync and rename do not.
const WriteFaultCase write_fault_cases[] = {
    {"first_write",
     [](HookedFiles::Hooks& h) { h.write = [](std::string_view) -> os::Result<void> { return std::unexpected(io_error()); }; },
     "Could not write the session. Input/output error (os error 5) at path {temp}"},
    {"disk_full_during_records",
     [](HookedFiles::Hooks& h) {
       // The first two writes succeed and the third fails, so the temporary file already holds
       // part of the document when it has to be removed.
       h.write = [calls = 0](std::string_view) mutable -> os::Result<void> {
         if (++calls < 3) return {};
         return std::unexpected(os::error_from_errno(ENOSPC));
       };
     },
     "Could not write the session. No space left on device (os error 28) at path {temp}"},
    {"sync",
     [](HookedFiles::Hooks& h) { h.sync = []() -> os::Result<void> { return std::unexpected(io_error()); }; },
     "Could not finish writing the session. Input/output error (os error 5)"},
    {"rename",
     [](HookedFiles::Hooks& h) {
       // EXDEV is what rename answers when the two paths are on different file systems.
       h.rename = [](std::string_view, std::string_view) -> os::Result<void> {
         return std::unexpected(os::error_from_errno(EXDEV));
       };
     },
     "Could not replace the session file. Invalid cross-device link (os error 18)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, SessionFileWriteFault, ::testing::ValuesIn(write_fault_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionFileWrite, SaveKilledBeforeTheMoveLeavesTheDestinationAndOnlyTheTemporaryFile) {
  testing::write_file(destination_, "old contents");
  // The save runs in a child, so SIGKILL at the rename ends only the child and leaves on disk what
  // a crash would leave.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    files_.hooks.rename = [](std::string_view, std::string_view) -> os::Result<void> {
      raise(SIGKILL);
      return {};
    };
    (void)write(destination_, valid_document());
    _exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(testing::read_file(destination_), "old contents");
  // The temporary file stays, since nothing ran after the kill to remove it.
  EXPECT_EQ(folder_names(dir_.path()), (std::vector<std::string>{".tmpAAAAAA", "session.wrenport"}));
  // The temporary file holds the whole new document: it was written and forced to disk first.
  std::string expected;
  serialize_session_file(expected, valid_document());
  EXPECT_EQ(testing::read_file(temp_path("AAAAAA")), expected);
}

// ---- the dialogs ------------------------------------------------------------------------------

class SessionFileDialogs : public ::testing::Test {
 protected:
  TempDir dir_;
  FakeDesktop desktop_;
  HookedFiles files_;
  ScriptedRandom random_{{0}};
  std::string path_ = (dir_.path() / "chosen.wrenport").string();
};

TEST_F(SessionFileDialogs, SaveShowsTheSessionTypeAndProposedNameThenWrites) {
  // The scripted answer is the path the user would choose in the save dialog.
  desktop_.script_save(std::optional<std::string>(path_));
  auto saved = save_session_file_blocking(desktop_, files_, random_, nullptr, valid_document());
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // true means a path was chosen and the document was written to it.
  EXPECT_TRUE(*saved);
  const auto shown = desktop_.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, "save");
  EXPECT_EQ(shown[0].title, "Save session");
  EXPECT_EQ(shown[0].file_type_name, "Wrenport session");
  EXPECT_EQ(shown[0].file_type_extension, "wrenport");
  EXPECT_EQ(shown[0].text, "session.wrenport");

  desktop_.script_open(std::optional<std::string>(path_));
  // Opening the same path reads back the saved document unchanged.
  auto opened = open_session_file_blocking(desktop_, files_, nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(*opened, valid_document());
  EXPECT_EQ(desktop_.shown().at(1).kind, "open");
  EXPECT_EQ(desktop_.shown().at(1).title, "Open session");
  EXPECT_EQ(desktop_.shown().at(1).file_type_extension, "wrenport");
}

TEST_F(SessionFileDialogs, CancelledDialogsAnswerFalseAndNone) {
  // An empty optional stands for a cancelled dialog. The save then returns false and the open an
  // empty optional, and no file appears.
  desktop_.script_save(std::optional<std::string>());
  auto saved = save_session_file_blocking(desktop_, files_, random_, nullptr, valid_document());
  ASSERT_TRUE(saved.has_value());
  EXPECT_FALSE(*saved);
  desktop_.script_open(std::optional<std::string>());
  auto opened = open_session_file_blocking(desktop_, files_, nullptr);
  ASSERT_TRUE(opened.has_value());
  EXPECT_FALSE(opened->has_value());
  EXPECT_TRUE(folder_names(dir_.path()).empty());
}

TEST_F(SessionFileDialogs, OversizedMonitorRecordIsRefusedAfterTheDialogAndNothingIsWritten) {
  SessionFile file = valid_document();
  file.source = "monitor";
  // A 5000-byte record breaks the 4096-byte limit, even in a monitor document. The dialog is still
  // shown first, and the save stops at validation with nothing written.
  file.records.push_back(DocumentRecord{3, 4.0, "RX", std::vector<std::uint8_t>(5000, 7), 0u, 5000u});
  desktop_.script_save(std::optional<std::string>(path_));
  EXPECT_EQ(save_session_file_blocking(desktop_, files_, random_, nullptr, file).error(), traffic_text);
  EXPECT_EQ(desktop_.shown().size(), 1u);
  EXPECT_TRUE(folder_names(dir_.path()).empty());
}

TEST_F(SessionFileDialogs, OpenOfABadFileAnswersItsMessage) {
  testing::write_file(path_, "{");
  desktop_.script_open(std::optional<std::string>(path_));
  const auto opened = open_session_file_blocking(desktop_, files_, nullptr);
  ASSERT_FALSE(opened.has_value());
  // The reader's message, with its prefix and position, reaches the caller unchanged.
  EXPECT_TRUE(opened.error().starts_with("Invalid Wrenport session file. EOF while parsing an object at line 1 column"))
      << opened.error();
}

TEST_F(SessionFileDialogs, DialogFailureIsAnswered) {
  // A dialog failure returns a fixed prefix followed by its own text, for both the save and the
  // open.
  desktop_.script_save(std::unexpected(os::error_with_text("no display")));
  EXPECT_EQ(save_session_file_blocking(desktop_, files_, random_, nullptr, valid_document()).error(),
            "Could not show the file dialog. no display");
  desktop_.script_open(std::unexpected(os::error_with_text("no display")));
  EXPECT_EQ(open_session_file_blocking(desktop_, files_, nullptr).error(), "Could not show the file dialog. no display");
}

}  // namespace
}  // namespace wren
