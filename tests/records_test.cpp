/*
 * Tests two ways of reading session data and the writers that produce its JSON text. The
 * command-path readers (device_from_json, settings_from_json and the others) take a
 * json::TextValue built from argument text that json::check_value has accepted, and must give the
 * same result and the same first error as when reading the tree form that json::parse_value and
 * json::write_value produce. The document path, deserialize_session_file, reads raw text on its
 * own, reports each error with a line and column, refuses duplicate keys and limits nesting depth.
 * The writers are checked against exact strings, and serialize_session_file output is read back to
 * confirm that numbers and texts survive a round trip.
 */
#include "lib/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/json_tree.hpp"

namespace wren {
namespace {

// The argument text as the command path reads it: checked, then read straight from the text.
json::TextValue parsed(std::string_view text) {
  // check_value runs first so that a malformed test input fails here with its own message instead
  // of showing up later as a reader error.
  auto checked = json::check_value(text);
  EXPECT_TRUE(checked) << text << ": " << checked.error();
  // On a failed check the reader gets the text null, so the test keeps running and reports every
  // broken case, not only the first.
  return json::TextValue(checked ? text : "null");
}

template <class T>
std::string error_of(const Result<T>& result) {
  // Collapses a result to one comparable string, the fixed marker (read) on success or the
  // reader's error text otherwise, so one EXPECT_EQ covers both outcomes.
  return result ? std::string("(read)") : result.error();
}

// One input text paired with the exact error text the reader must give for it.
struct TextCase {
  const char* json;
  const char* error;
};

// ---- command-path readers ---------------------------------------------------------------------

TEST(DeviceFromJson, ObjectAndArrayForms) {
  // Fields are in the order name, label, identity, which is also the element order of the
  // three-element array form below.
  const Device expected{"COM3", "USB Serial on COM3", "USB\\VID_0403&PID_6001\\A1"};
  // All five forms must read to the same device: object keys in any order, unknown keys holding
  // nested, null or empty values, and the array form.
  const char* forms[] = {
      R"({"name":"COM3","label":"USB Serial on COM3","identity":"USB\\VID_0403&PID_6001\\A1"})",
      R"(["COM3","USB Serial on COM3","USB\\VID_0403&PID_6001\\A1"])",
      R"({"identity":"USB\\VID_0403&PID_6001\\A1","extra":{"a":[1,{}]},"label":"USB Serial on COM3","name":"COM3"})",
      R"({"name":"COM3","label":"USB Serial on COM3","identity":"USB\\VID_0403&PID_6001\\A1","x":null})",
      R"({"name":"COM3","label":"USB Serial on COM3","identity":"USB\\VID_0403&PID_6001\\A1","x":[]})",
  };
  for (const char* form : forms) {
    auto device = device_from_json(parsed(form));
    ASSERT_TRUE(device) << form << ": " << device.error();
    EXPECT_EQ(*device, expected) << form;
  }
}

TEST(DeviceFromJson, Refusals) {
  // Arrays are checked by count: too few elements reports the struct's expected count of 3, too
  // many reports expected fewer elements. Key names must match exactly, so Name leaves name
  // missing, and a bare string, null or number is refused as not a struct.
  const TextCase cases[] = {
      {R"(["a","b"])", "invalid length 2, expected struct Device with 3 elements"},
      {R"(["a","b","c","d"])", "invalid length 4, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct Device with 3 elements"},
      {R"([1,"b"])", "invalid type: integer `1`, expected a string"},
      {R"({"identity":"x"})", "missing field `name`"},
      {R"({"name":"a","identity":"x"})", "missing field `label`"},
      {R"({"Name":"a","label":"b","identity":"c"})", "missing field `name`"},
      {R"({"name":null,"label":"b","identity":"c"})", "invalid type: null, expected a string"},
      {R"("COM3")", R"(invalid type: string "COM3", expected struct Device)"},
      {R"(null)", "invalid type: null, expected struct Device"},
      {R"(5)", "invalid type: integer `5`, expected struct Device"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(device_from_json(parsed(c.json))), c.error) << c.json;
}

TEST(SettingsFromJson, TypesAndWidths) {
  // Both the object form and the five-element array form are accepted here.
  auto settings = settings_from_json(
      parsed(R"({"baud":115200,"dataBits":8,"parity":"none","stopBits":1,"flowControl":"none"})"));
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(*settings, (Settings{115200, 8, "none", 1, "none"}));
  // Values are not checked here, only types and widths.
  settings = settings_from_json(parsed(R"([0,200,"bogus",9,""])"));
  // The array form reads bogus parity and 9 stop bits unchanged, so range checks on these values
  // must happen elsewhere.
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(*settings, (Settings{0, 200, "bogus", 9, ""}));

  // A float where a u32 is wanted is a type error, while 300 or -1 for a u8 and 4294967296, one
  // past the largest u32, are value errors. In the key-order case baud 1 is valid and dataBits
  // sorts before stopBits, so y is the error reported and x is never reached.
  const TextCase cases[] = {
      {R"({"baud":9600.0,"dataBits":8,"parity":"none","stopBits":1,"flowControl":"none"})",
       "invalid type: floating point `9600.0`, expected u32"},
      {R"({"baud":9600,"dataBits":300,"parity":"none","stopBits":1,"flowControl":"none"})",
       "invalid value: integer `300`, expected u8"},
      {R"({"baud":9600,"dataBits":-1,"parity":"none","stopBits":1,"flowControl":"none"})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"baud":"9600","dataBits":8,"parity":"none","stopBits":1,"flowControl":"none"})",
       R"(invalid type: string "9600", expected u32)"},
      {R"({"baud":4294967296,"dataBits":8,"parity":"none","stopBits":1,"flowControl":"none"})",
       "invalid value: integer `4294967296`, expected u32"},
      // Keys are examined in ascending byte order: stopBits before the later-declared flowControl
      // is irrelevant, baud comes before dataBits.
      {R"({"stopBits":"x","dataBits":"y","baud":1})", R"(invalid type: string "y", expected u8)"},
      {R"({"baud":1,"dataBits":8,"stopBits":1})", "missing field `parity`"},
      {R"([9600,8,"none",1])", "invalid length 4, expected struct Settings with 5 elements"},
      {R"(true)", "invalid type: boolean `true`, expected struct Settings"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(settings_from_json(parsed(c.json))), c.error) << c.json;
}

TEST(RecordingOptionsFromJson, Forms) {
  // A fileMib of 0 is accepted, since only types and widths are checked.
  auto options = recording_options_from_json(parsed(R"({"directory":"/tmp/rec","fileMib":0,"totalMib":5})"));
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(*options, (RecordingOptions{"/tmp/rec", 0, 5}));

  // directory must be a string, fileMib a non-negative integer, and an array form longer than
  // three elements is refused.
  const TextCase cases[] = {
      {R"({"directory":5,"fileMib":1,"totalMib":1})", "invalid type: integer `5`, expected path string"},
      {R"("/tmp")", R"(invalid type: string "/tmp", expected struct RecordingOptions)"},
      {R"(5)", "invalid type: integer `5`, expected struct RecordingOptions"},
      {R"({"directory":"d","fileMib":-1,"totalMib":1})", "invalid value: integer `-1`, expected u64"},
      {R"({"directory":"d","fileMib":1})", "missing field `totalMib`"},
      {R"(["d",1,2,3])", "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(recording_options_from_json(parsed(c.json))), c.error) << c.json;
}

TEST(DeserializeMonitorBackend, StringsMapsAndRefusals) {
  // Accepted forms are null for no backend, a bare variant name, or a map whose one key is a
  // variant name with a null value.
  const std::pair<const char*, std::optional<MonitorBackend>> accepted[] = {
      {"null", std::nullopt},
      {R"("usbPcap")", MonitorBackend::usb_pcap},
      {R"("pro")", MonitorBackend::pro},
      {R"({"pro":null})", MonitorBackend::pro},
      {R"({"usbPcap":null})", MonitorBackend::usb_pcap},
  };
  for (const auto& [json, backend] : accepted) {
    auto read = deserialize_monitor_backend(parsed(json));
    ASSERT_TRUE(read) << json << ": " << read.error();
    EXPECT_EQ(*read, backend) << json;
  }
  // A map must hold exactly one key, its value must be null, and variant names are case sensitive,
  // so USBPcap is unknown; arrays, booleans and numbers are refused as neither string nor map.
  const TextCase cases[] = {
      {R"({"pro":1})", "invalid type: integer `1`, expected unit"},
      {R"({"pro":{}})", "invalid type: map, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"pro":null,"usbPcap":null})", "invalid value: map, expected map with a single key"},
      {R"("USBPcap")", "unknown variant `USBPcap`, expected `usbPcap` or `pro`"},
      {R"({"x":1})", "unknown variant `x`, expected `usbPcap` or `pro`"},
      {R"(true)", "invalid type: boolean `true`, expected string or map"},
      {R"(3)", "invalid type: integer `3`, expected string or map"},
      {R"(["pro"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(deserialize_monitor_backend(parsed(c.json))), c.error) << c.json;
}

TEST(RecordFromJson, OptionalKeysAndArrayForm) {
  // The expected record has both optional fields absent.
  const DocumentRecord without{1, 7.0, "TX", {1, 2}, std::nullopt, std::nullopt};
  // elapsedMs written as the integer 7 still reads as the double 7.0; status and transferred may
  // be omitted or null in the object form, but the array form needs all six elements.
  const char* forms[] = {
      R"({"sequence":1,"elapsedMs":7,"direction":"TX","bytes":[1,2]})",
      R"({"sequence":1,"elapsedMs":7.0,"direction":"TX","bytes":[1,2],"status":null,"transferred":null})",
      R"([1,7,"TX",[1,2],null,null])",
  };
  for (const char* form : forms) {
    auto record = record_from_json(parsed(form));
    ASSERT_TRUE(record) << form << ": " << record.error();
    EXPECT_EQ(*record, without) << form;
  }
  // Tests the top of each optional range: 4294967295 is the largest u32 for status and
  // 18446744073709551615 the largest u64 for transferred. Direction text is kept as written, lower
  // case included, and an empty byte list is allowed.
  auto full = record_from_json(parsed(R"([2,1.5,"tx",[],4294967295,18446744073709551615])"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (DocumentRecord{2, 1.5, "tx", {}, 4294967295u, 18446744073709551615u}));

  // bytes must be an array of integers from 0 to 255, so 256 or a string in its place is refused;
  // elapsedMs must be a number, so a numeric string or null is a type error.
  const TextCase cases[] = {
      {R"([1,7,"TX",[1,2]])", "invalid length 4, expected struct Record with 6 elements"},
      {R"({"elapsedMs":7,"direction":"TX","bytes":[]})", "missing field `sequence`"},
      {R"({"sequence":1,"elapsedMs":"7","direction":"TX","bytes":[]})", R"(invalid type: string "7", expected f64)"},
      {R"({"sequence":1,"elapsedMs":7,"direction":"TX","bytes":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"sequence":1,"elapsedMs":7,"direction":"TX","bytes":"AQI="})", R"(invalid type: string "AQI=", expected a sequence)"},
      {R"({"sequence":1,"elapsedMs":7,"direction":"TX","bytes":[],"status":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"sequence":1,"elapsedMs":7,"direction":"TX","bytes":[],"transferred":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"sequence":1,"elapsedMs":null,"direction":"TX","bytes":[]})", "invalid type: null, expected f64"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(record_from_json(parsed(c.json))), c.error) << c.json;
}

TEST(SessionFileFromJson, CommandPathExaminesKeysInByteOrder) {
  // The unknown key other is skipped, and a record inside records may use the six-element array
  // form.
  auto file = session_file_from_json(parsed(
      R"({"version":1,"source":"monitor","port":"COM4","identity":"i","startedAt":"t","dropped":1,"discarded":2,)"
      R"("records":[[1,0,"RX",[9],null,1]],"other":[1]})"));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, (SessionFile{1, "monitor", "COM4", "i", "t", 1, 2, {{1, 0.0, "RX", {9}, std::nullopt, 1u}}}));

  // Only the first error met is reported. An array longer than eight elements gives the
  // fewer-elements message, and one shorter than eight gives the expected count.
  const TextCase cases[] = {
      // "dropped" sorts before "version", so its error comes first on this path.
      {R"({"version":"1","dropped":"2"})", R"(invalid type: string "2", expected u64)"},
      {R"({"version":1})", "missing field `source`"},
      {R"({"records":[5]})", "invalid type: integer `5`, expected struct Record"},
      {R"({"records":{}})", "invalid type: map, expected a sequence"},
      {R"([1,"control","COM3","i","t",0,0,[],9])", "invalid length 9, expected fewer elements in array"},
      {R"([1,"control","COM3","i","t",0,0])", "invalid length 7, expected struct SessionFile with 8 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(session_file_from_json(parsed(c.json))), c.error) << c.json;
}

// Read straight from the argument text, the answers are the tree's: the keys' byte order decides
// which error comes first, and a repeated key is read from its last value only.
TEST(CommandPathFromText, AnswersAsTheTree) {
  // A null error means the text must read without error.
  struct Case {
    const char* json;
    const char* error;  // nullptr: read
  };
  // Reads each case twice, once from the raw text and once from its rewritten tree form, and
  // requires both results to be equal, error text included.
  auto same_answer = [](auto reader, const Case& c) {
    ASSERT_TRUE(json::check_value(c.json)) << c.json;
    // The tree's form of the text holds each key once, in the order the command path examines
    // them, so reading it cannot depend on the order or repetition of the keys.
    std::string tree_form;
    json::write_value(tree_form, *json::parse_value(c.json));
    auto tree = reader(parsed(tree_form));
    // The text was checked on the line above, so it goes straight into a TextValue with its
    // repeated keys and original order intact.
    auto text = reader(json::TextValue(c.json));
    EXPECT_EQ(error_of(text), c.error ? c.error : "(read)") << c.json;
    EXPECT_EQ(text, tree) << c.json;
  };
  // With a repeated key only the last value counts: a bad first name is ignored, a bad last name
  // is refused. In the third case label 7 and identity 8 are both wrong, but identity sorts before
  // label, so only identity's error is reported.
  const Case devices[] = {
      {R"({"name":5,"label":"l","identity":"i","name":"COM3"})", nullptr},
      {R"({"name":"COM3","label":"l","identity":"i","name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"COM3","label":7,"identity":8})", "invalid type: integer `8`, expected a string"},
      {R"({"label":"l","name":"COM3","identity":"i","label":"m"})", nullptr},
      {R"({"name":"COM3","label":"l"})", "missing field `identity`"},
      {R"(["COM3","l","i",4])", "invalid length 4, expected fewer elements in array"},
      {R"(["COM3","l"])", "invalid length 2, expected struct Device with 3 elements"},
  };
  for (const auto& c : devices) same_answer([](const auto& v) { return device_from_json(v); }, c);

  // 200 elements of one to three digits, the 150th replaced by `odd` when given.
  auto long_payload = [](const std::string& odd) {
    std::string elements;
    for (int i = 0; i < 200; ++i) {
      if (i != 0) elements += ',';
      // Values i*37%256 stay within 0 to 255, for example i=7 gives 259%256=3 and i=150 gives
      // 5550%256=174, so only the replaced element can fail.
      elements += i == 150 && !odd.empty() ? odd : std::to_string(i * 37 % 256);
    }
    return elements;
  };
  // Holds every field before records, so each case below varies only the records value and what
  // follows it.
  const std::string head = R"({"version":1,"source":"s","port":"p","identity":"i","startedAt":"t","dropped":0,)"
                           R"("discarded":0,"records":)";
  // An empty error means the text must read. A repeated records key is read from its last value,
  // so in one case the later records and version 2 win, and in another the final records value 5
  // is refused; the second record in the length case has only five elements.
  const std::string files[][2] = {
      {R"({"version":"1","dropped":"2"})", R"(invalid type: string "2", expected u64)"},
      {head + R"([{"sequence":"x","sequence":1,"elapsedMs":0,"direction":"TX","bytes":[1,2,3,4,5]}]})", ""},
      {head + R"([{"sequence":1,"elapsedMs":0,"direction":"TX","bytes":[1,2,3,4,5],"bytes":[1,2,300]}]})",
       "invalid value: integer `300`, expected u8"},
      {head + R"([[1,0,"TX",[1,2,3,4,5,6,7,8],null,8],[2,0,"RX",[9],7]]})",
       "invalid length 5, expected struct Record with 6 elements"},
      {head + R"([],"records":[[1,0,"TX",[1],null,null]],"version":2})", ""},
      {head + R"([[1,0,"TX",[1],null,null]],"records":5})", "invalid type: integer `5`, expected a sequence"},
      // Payloads long enough to be read many text bytes at a time.
      {head + R"([[1,0,"TX",[)" + long_payload("") + R"(],null,null]]})", ""},
      {head + R"([[1,0,"TX",[)" + long_payload("256") + R"(],null,null]]})",
       "invalid value: integer `256`, expected u8"},
      {head + R"([[1,0,"TX",[)" + long_payload("2.5") + R"(],null,null]]})",
       "invalid type: floating point `2.5`, expected u8"},
  };
  for (const auto& [json, error] : files) {
    // Turns the empty-string marker back into the nullptr that same_answer expects for a
    // successful read.
    same_answer([](const auto& v) { return session_file_from_json(v); },
                Case{json.c_str(), error.empty() ? nullptr : error.c_str()});
  }
}

// ---- document path ----------------------------------------------------------------------------

const std::string kDocument =
    R"({"version":1,"source":"control","port":"COM3","identity":"USB\\VID_0403&PID_6001\\A1",)"
    R"("startedAt":"2024-05-01T10:00:00.000Z","dropped":2,"discarded":3,"records":[)"
    R"({"sequence":1,"elapsedMs":0.0,"direction":"TX","bytes":[1,2,3],"status":null,"transferred":3},)"
    R"({"sequence":5,"elapsedMs":12.5,"direction":"RX","bytes":[],"status":0,"transferred":null}]})";

// The values kDocument must read to, field by field; the first record has no status and the second
// no transferred.
const SessionFile kFile{1,
                        "control",
                        "COM3",
                        "USB\\VID_0403&PID_6001\\A1",
                        "2024-05-01T10:00:00.000Z",
                        2,
                        3,
                        {{1, 0.0, "TX", {1, 2, 3}, std::nullopt, 3u}, {5, 12.5, "RX", {}, 0u, std::nullopt}}};

std::string serialized(const SessionFile& file) {
  // Appends the writer's output to a new string so it can be compared directly.
  std::string out;
  serialize_session_file(out, file);
  return out;
}

TEST(DeserializeSessionFile, ReadsTheWrittenFormAndWritesItBackUnchanged) {
  auto file = deserialize_session_file(kDocument);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, kFile);
  // Writing the read file gives kDocument back byte for byte, so kDocument is also the writer's
  // exact form: keys in declared order, no whitespace, null for absent values and 0.0 with its
  // decimal point.
  EXPECT_EQ(serialized(*file), kDocument);
}

TEST(DeserializeSessionFile, AcceptedVariants) {
  // Each variant must read to kFile and write back as kDocument, so the written form does not
  // depend on how the input was laid out. Values differ only in form: 1.25e1 reads as 12.5, and an
  // omitted status or transferred reads as absent, like null.
  const std::string variants[] = {
      kDocument + "\n",
      kDocument + " \t\r\n ",
      " \n" + kDocument,
      // Other keys anywhere are skipped, whatever their value.
      R"({"zz":{"a":[1,2,{"b":null}]},)" + kDocument.substr(1),
      kDocument.substr(0, kDocument.size() - 1) + R"(,"comment":"x\u0041"})",
      // The 8-element array form.
      R"([1,"control","COM3","USB\\VID_0403&PID_6001\\A1","2024-05-01T10:00:00.000Z",2,3,)"
      R"([[1,0,"TX",[1,2,3],null,3],{"sequence":5,"elapsedMs":12.5,"direction":"RX","bytes":[],"status":0,"extra":[{}]}]])",
      // Whitespace between every token.
      R"( { "version" : 1 , "source" : "control" , "port" : "COM3" , "identity" : "USB\\VID_0403&PID_6001\\A1" ,
          "startedAt" : "2024-05-01T10:00:00.000Z" , "dropped" : 2 , "discarded" : 3 , "records" : [
          { "sequence" : 1 , "elapsedMs" : 0 , "direction" : "TX" , "bytes" : [ 1 , 2 , 3 ] , "transferred" : 3 } ,
          { "status" : 0 , "sequence" : 5 , "elapsedMs" : 1.25e1 , "direction" : "RX" , "bytes" : [ ] } ] } )",
  };
  for (const auto& text : variants) {
    auto file = deserialize_session_file(text);
    ASSERT_TRUE(file) << text << "\n" << file.error();
    EXPECT_EQ(*file, kFile) << text;
    EXPECT_EQ(serialized(*file), kDocument);
  }
}

TEST(DeserializeSessionFile, ErrorsWithPositions) {
  // Every field before records with valid values, so only the records part of each case can fail.
  const std::string head = R"({"version":1,"source":"control","port":"COM3","identity":"i","startedAt":"t",)"
                           R"("dropped":0,"discarded":0,"records":)";
  const std::string array_head = R"([1,"control","COM3","i","t",0,0)";
  // Columns are one-based and count characters on the line, so an error on the last character of
  // an n-character text is at column n. Empty input reports column 0.
  auto col = [](std::size_t c) { return " at line 1 column " + std::to_string(c); };
  struct Case {
    std::string text;
    std::string error;
  };
  // Worked positions: in the duplicate-version case the second key's closing quote is the 22nd
  // character. In the case with the string "1" the type error points at column 14, the closing
  // quote of "1", before the later @@@ is ever read. Text placed before the document's opening
  // brace is refused as not a value at column 1.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF" + kDocument, "expected value at line 1 column 1"},
      {kDocument + "x", "trailing characters" + col(kDocument.size() + 1)},
      {kDocument + "\n}", "trailing characters at line 2 column 1"},
      {R"({"version":1,"version":1})", "duplicate field `version`" + col(22)},
      {R"({"records":[{"sequence":1,"sequence":2}]})", "duplicate field `sequence`" + col(36)},
      {array_head + "]", "invalid length 7, expected struct SessionFile with 8 elements" + col(array_head.size() + 1)},
      {array_head + ",[],9]", "trailing characters" + col(array_head.size() + 5)},
      {array_head + ",[],]", "trailing comma" + col(array_head.size() + 5)},
      {array_head + ",[] 9]", "trailing characters" + col(array_head.size() + 5)},
      {head + "[]", "EOF while parsing an object" + col(head.size() + 2)},
      {head.substr(0, head.size() - 11) + "}", "missing field `records`" + col(head.size() - 10)},
      {R"({"Version":1})", "missing field `version`" + col(13)},
      {head + R"([{"sequence":1,"elapsedMs":1,"direction":"TX"}]})", "missing field `bytes`" + col(head.size() + 46)},
      {head + R"([[1,2,"TX",[]]]})", "invalid length 4, expected struct Record with 6 elements" + col(head.size() + 14)},
      {head + R"([[1,2,"TX",[],null,null,7]]})", "trailing characters" + col(head.size() + 25)},
      {head + "{}}", "invalid type: map, expected a sequence" + col(head.size() + 1)},
      {head + "[5]}", "invalid type: integer `5`, expected struct Record" + col(head.size() + 2)},
      {R"("session")", R"(invalid type: string "session", expected struct SessionFile)" + col(9)},
      {"null", "invalid type: null, expected struct SessionFile" + col(4)},
      // A type error is reported where it stands, before a later syntax error.
      {R"({"version":"1", @@@)", R"(invalid type: string "1", expected u32)" + col(14)},
      {"{\n  \"version\": 1,\n  \"dropped\": 1.5\n}", "invalid type: floating point `1.5`, expected u64 at line 3 column 16"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32" + col(21)},
      {head + R"([{"sequence":1,"elapsedMs":1,"direction":"TX","bytes":[1,2,300]}]})",
       "invalid value: integer `300`, expected u8" + col(head.size() + 62)},
      {head + R"([{"sequence":1,"elapsedMs":true}]})", "invalid type: boolean `true`, expected f64" + col(head.size() + 31)},
      {R"({"version":1,})", "trailing comma" + col(14)},
      {R"({"version":1 "source")", "expected `,` or `}`" + col(14)},
      {R"({"version" 1})", "expected `:`" + col(12)},
      {R"({"source":"a)", "EOF while parsing a string" + col(12)},
      {R"({"other":nope})", "expected ident" + col(11)},
  };
  for (const auto& c : cases) {
    // Every case must fail with exactly its expected message and position.
    auto file = deserialize_session_file(c.text);
    ASSERT_FALSE(file) << c.text;
    EXPECT_EQ(file.error(), c.error) << c.text;
  }
}

TEST(DeserializeSessionFile, NestingOf127LevelsIsAllowedAnywhere) {
  auto with_unknown = [](int extra_levels) {
    // Puts an unknown key x holding that many nested empty arrays ahead of the document's own
    // keys, so the depth is reached in skipped content.
    return R"({"x":)" + std::string(static_cast<std::size_t>(extra_levels), '[') +
           std::string(static_cast<std::size_t>(extra_levels), ']') + "," + kDocument.substr(1);
  };
  // The document object is the first level.
  auto file = deserialize_session_file(with_unknown(126));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, kFile);
  // 127 extra levels make 128. The error column 132 is the 127th opening bracket, after the five
  // characters of {"x":.
  file = deserialize_session_file(with_unknown(127));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "recursion limit exceeded at line 1 column 132");
}

TEST(SessionFileRoundTrip, NumbersAndTextsReadBackEqual) {
  // Texts cover quotes, backslashes, control bytes including an embedded zero byte, hence the
  // explicit length 18, and non-ASCII bytes; dropped takes the largest u64.
  SessionFile file{7,
                   "monitor \"quoted\" \\ back",
                   "COM12345678901234567890",
                   std::string("ctl \0\x01\x1f\x7f \b\f\n\r\t tab", 18),
                   "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80",
                   18446744073709551615u,
                   0,
                   {}};
  // Includes negative zero, the smallest subnormal 5e-324, extremes near the double range and a
  // value with more digits than a double holds, so the writer must emit enough digits to read back
  // the same double.
  const double elapsed[] = {0.0, -0.0, 7.0, 0.1, 1e-7, 2.5e-300, 1e300, 5e-324, 123456789.123456789, -3.5};
  std::uint64_t sequence = 1;
  for (double ms : elapsed) {
    // Elements of a braced list are evaluated left to right, so sequence++ runs before both %
    // tests. For the first record the sequence field is 1, sequence becomes 2, status is absent
    // because 2%2 is 0, and transferred is 2 because 2%3 is not 0.
    file.records.push_back({sequence++, ms, "RX", {0, 127, 128, 255}, sequence % 2 ? std::optional<std::uint32_t>(7) : std::nullopt,
                            sequence % 3 ? std::optional<std::uint64_t>(sequence) : std::nullopt});
  }
  auto back = deserialize_session_file(serialized(file));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, file);
  // Comparing doubles treats -0.0 and 0.0 as equal, so the sign bit is checked on its own.
  for (std::size_t i = 0; i < file.records.size(); ++i) {
    EXPECT_EQ(std::signbit(back->records[i].elapsed_ms), std::signbit(file.records[i].elapsed_ms));
  }
  // The command path reads the same text to the same document.
  auto from_value = session_file_from_json(parsed(serialized(file)));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, file);
}

// ---- writers ------------------------------------------------------------------------------------

TEST(Writers, DeviceEscapesLabelsAndKeepsNonAscii) {
  std::string out;
  // The non-ASCII label bytes are written unescaped, while quotes and backslashes each get a
  // backslash.
  serialize_device(out, {"COM3", "Ger\xc3\xa4t \"A\\B\"", "ROOT\\PORTS\\0000"});
  EXPECT_EQ(out, "{\"name\":\"COM3\",\"label\":\"Ger\xc3\xa4t \\\"A\\\\B\\\"\",\"identity\":\"ROOT\\\\PORTS\\\\0000\"}");
}

TEST(Writers, PollRecordAlwaysWritesEveryKey) {
  std::string out;
  // An integral elapsedMs is written with .0, as 7.0 here.
  serialize_poll_record(out, {1, 7.0, Direction::rx, {1, 255}, std::nullopt, 2});
  EXPECT_EQ(out, R"({"sequence":1,"elapsedMs":7.0,"direction":"RX","bytes":[1,255],"status":null,"transferred":2})");
  out.clear();
  // 1e16 is written in exponent form as 1e+16, and a status of 0 is written as 0, not null.
  serialize_poll_record(out, {2, 1e16, Direction::tx, {}, 0u, 0});
  EXPECT_EQ(out, R"({"sequence":2,"elapsedMs":1e+16,"direction":"TX","bytes":[],"status":0,"transferred":0})");
  out.clear();
  // A NaN elapsedMs has no JSON number, so it is written as null.
  serialize_poll_record(out, {3, std::nan(""), Direction::tx, {}, std::nullopt, 0});
  EXPECT_EQ(out, R"({"sequence":3,"elapsedMs":null,"direction":"TX","bytes":[],"status":null,"transferred":0})");
}

TEST(Writers, PollResult) {
  std::string out;
  // A default PollResult writes empty records, dropped 0, active false and null for both error and
  // recording.
  serialize_poll_result(out, {});
  EXPECT_EQ(out, R"({"records":[],"dropped":0,"active":false,"error":null,"recording":null})");

  PollResult result;
  result.records = {{1, 0.5, Direction::tx, {65}, std::nullopt, 1}, {2, 12.0, Direction::rx, {66}, 3u, 1}};
  result.dropped = 4;
  result.active = true;
  result.error = "Port \"COM3\" vanished.";
  // limit_reached is written in camel case as limitReached, inside the nested recording object.
  result.recording = RecordingStatus{"/data/Wrenport-abc123", RecordingState::limit_reached, 2, 2048, "disk full"};
  out.clear();
  serialize_poll_result(out, result);
  EXPECT_EQ(out,
            R"({"records":[{"sequence":1,"elapsedMs":0.5,"direction":"TX","bytes":[65],"status":null,"transferred":1},)"
            R"({"sequence":2,"elapsedMs":12.0,"direction":"RX","bytes":[66],"status":3,"transferred":1}],)"
            R"("dropped":4,"active":true,"error":"Port \"COM3\" vanished.",)"
            R"("recording":{"directory":"/data/Wrenport-abc123","state":"limitReached","files":2,"bytes":2048,"error":"disk full"}})");
}

TEST(Writers, RecordingStates) {
  // Each state is written as a quoted camel-case string.
  const std::pair<RecordingState, const char*> cases[] = {
      {RecordingState::recording, R"("recording")"},
      {RecordingState::complete, R"("complete")"},
      {RecordingState::limit_reached, R"("limitReached")"},
      {RecordingState::failed, R"("failed")"},
  };
  for (const auto& [state, text] : cases) {
    std::string out;
    serialize_recording_state(out, state);
    EXPECT_EQ(out, text);
  }
  std::string out;
  // An absent recording error is written as null, not left out.
  serialize_recording_status(out, {"d", RecordingState::recording, 0, 0, std::nullopt});
  EXPECT_EQ(out, R"({"directory":"d","state":"recording","files":0,"bytes":0,"error":null})");
}

TEST(Writers, VirtualPair) {
  // Both devices are written with the device writer's three keys, nested under simulator and peer.
  VirtualPair pair{{"COM20", "Simulator", "COM0COM\\PORT\\CNCA0"}, {"COM21", "Peer", "COM0COM\\PORT\\CNCB0"},
                   "0123456789abcdef0123456789abcdef"};
  std::string out;
  serialize_virtual_pair(out, pair);
  EXPECT_EQ(out,
            R"({"simulator":{"name":"COM20","label":"Simulator","identity":"COM0COM\\PORT\\CNCA0"},)"
            R"("peer":{"name":"COM21","label":"Peer","identity":"COM0COM\\PORT\\CNCB0"},)"
            R"("ownership":"0123456789abcdef0123456789abcdef"})");
  pair.ownership.reset();
  out.clear();
  serialize_virtual_pair(out, pair);
  // 18 is the length of the expected suffix, which checks that a reset ownership is written as
  // null at the end.
  EXPECT_EQ(out.substr(out.size() - 18), R"(,"ownership":null})");
}

TEST(Writers, SessionRecordWritesAbsentValuesAsNull) {
  std::string out;
  // Unlike the readers, where these keys may be omitted, the writer always writes both absent
  // optionals as null.
  serialize_session_record(out, {9, 7.0, "RX", {}, std::nullopt, std::nullopt});
  EXPECT_EQ(out, R"({"sequence":9,"elapsedMs":7.0,"direction":"RX","bytes":[],"status":null,"transferred":null})");
}

}  // namespace
}  // namespace wren
