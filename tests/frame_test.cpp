/*
 * Checks the line format of capture frames. serialize_frame must write each frame kind byte for
 * byte, and deserialize_frame must read that line back to an equal frame. The reader must also
 * accept looser forms: whitespace, a record as a map or as an array, reordered or extra fields,
 * and an omitted status. It must refuse malformed lines with an exact message that names the line
 * and column where reading stopped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lib/capture_protocol.hpp"

namespace wren {
namespace {

// Gives the written line of one frame as a string, so a case can compare it with EXPECT_EQ.
std::string written(const Frame& frame) {
  std::string out;
  serialize_frame(out, frame);
  return out;
}

struct WrittenCase {
  Frame frame;
  const char* line;
};

TEST(FrameLines, EveryWrittenFormIsByteExactAndReadsBack) {
  // The cases cover the extremes: the largest u64 sequence and u32 status, a null status, and an
  // elapsed of 1e16 written in exponent form. The issue text has a quote, a backslash, a newline
  // and a control byte, which are escaped, while its UTF-8 bytes pass through as they are.
  const WrittenCase cases[] = {
      {FrameReady{}, R"("Ready")"},
      {FrameEnd{}, R"("End")"},
      {FrameRecord{7, 1532.25, false, {79, 75}, 2, 0},
       R"({"Record":{"sequence":7,"elapsed":1532.25,"tx":false,"bytes":[79,75],"transferred":2,"status":0}})"},
      {FrameRecord{1, 12.0, true, {0, 255}, 4096, std::nullopt},
       R"({"Record":{"sequence":1,"elapsed":12.0,"tx":true,"bytes":[0,255],"transferred":4096,"status":null}})"},
      {FrameRecord{18446744073709551615u, 0.0, true, {1}, 1, 4294967295u},
       R"({"Record":{"sequence":18446744073709551615,"elapsed":0.0,"tx":true,"bytes":[1],"transferred":1,"status":4294967295}})"},
      {FrameRecord{2, 1e16, false, {9}, 1, 0},
       R"({"Record":{"sequence":2,"elapsed":1e+16,"tx":false,"bytes":[9],"transferred":1,"status":0}})"},
      {FrameGap{5}, R"({"Gap":5})"},
      {FrameIssue{"USB \"A\"\\\n\x01 caf\xc3\xa9"}, R"({"Issue":"USB \"A\"\\\n\u0001 caf)" "\xc3\xa9" R"("})"},
      {FrameFailed{"The USBPcap helper stopped. Broken pipe (os error 32)"},
       R"x({"Failed":"The USBPcap helper stopped. Broken pipe (os error 32)"})x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.frame), c.line);
    // Each written line must read back to the same frame, so a form the writer produces but the
    // reader refuses fails here.
    auto read = deserialize_frame(c.line);
    ASSERT_TRUE(read) << c.line << ": " << read.error();
    EXPECT_EQ(*read, c.frame) << c.line;
  }
}

TEST(FrameLines, AnElapsedTimeThatIsNotFiniteIsWrittenAsNull) {
  // Infinity has no JSON number form; only the written line is checked, not a read back.
  EXPECT_EQ(written(FrameRecord{3, std::numeric_limits<double>::infinity(), true, {1}, 1, 0}),
            R"({"Record":{"sequence":3,"elapsed":null,"tx":true,"bytes":[1],"transferred":1,"status":0}})");
}

struct ReadCase {
  const char* line;
  Frame frame;
};

TEST(FrameLines, TheReaderAcceptsTheLenientForms) {
  // Spaces, tabs and a carriage return around the value are skipped. A unit variant may come as a
  // map with a null value. Unknown fields, even nested ones, are skipped. An integer elapsed of 7
  // reads as 7.0 and a missing status as null. A record may also be a six-element array in field
  // order.
  const ReadCase cases[] = {
      {" \t\"Ready\"\r ", FrameReady{}},
      {R"({"Ready":null})", FrameReady{}},
      {R"( { "End" : null } )", FrameEnd{}},
      {R"( { "Gap" : 5 } )", FrameGap{5}},
      {R"({"Record":{"sequence":1,"extra":{"a":[1,{}]},"elapsed":7,"tx":true,"bytes":[1],"transferred":1,"status":null}})",
       FrameRecord{1, 7.0, true, {1}, 1, std::nullopt}},
      {R"({"Record":{"status":3,"transferred":1,"bytes":[1],"tx":true,"elapsed":0.5,"sequence":9}})",
       FrameRecord{9, 0.5, true, {1}, 1, 3}},
      {R"({"Record":{"sequence":1,"elapsed":2.5,"tx":false,"bytes":[],"transferred":0}})",
       FrameRecord{1, 2.5, false, {}, 0, std::nullopt}},
      {R"({"Record":[4,2.5,true,[1,2],2,null]})", FrameRecord{4, 2.5, true, {1, 2}, 2, std::nullopt}},
      {R"({"Record":[ 4 , 2.5 , true , [ 1 ] , 2 , 0 ]})", FrameRecord{4, 2.5, true, {1}, 2, 0}},
  };
  for (const auto& c : cases) {
    auto read = deserialize_frame(c.line);
    ASSERT_TRUE(read) << c.line << ": " << read.error();
    EXPECT_EQ(*read, c.frame) << c.line;
  }
}

struct RefusalCase {
  const char* line;
  const char* error;
};

TEST(FrameLines, TheReaderRefusesWithPositionedTexts) {
  // Variant names are case-sensitive, so "ready" is refused. Columns count from 1 and point where
  // reading stopped; an empty line reports column 0. For "Start" that is column 7, the closing
  // quote of the name, and for {"Bogus":1} it is column 9, the colon after the key.
  const RefusalCase cases[] = {
      {R"("Start")",
       "unknown variant `Start`, expected one of `Ready`, `Record`, `Gap`, `Issue`, `Failed`, `End` at line 1 column 7"},
      {R"("ready")",
       "unknown variant `ready`, expected one of `Ready`, `Record`, `Gap`, `Issue`, `Failed`, `End` at line 1 column 7"},
      {R"({"Bogus":1})",
       "unknown variant `Bogus`, expected one of `Ready`, `Record`, `Gap`, `Issue`, `Failed`, `End` at line 1 column 9"},
      {R"("Record")", "invalid type: unit variant, expected struct variant at line 1 column 8"},
      {R"("Gap")", "invalid type: unit variant, expected newtype variant at line 1 column 5"},
      {R"("Issue")", "invalid type: unit variant, expected newtype variant at line 1 column 7"},
      {R"("Failed")", "invalid type: unit variant, expected newtype variant at line 1 column 8"},
      {R"({"Record":5})", "invalid type: integer `5`, expected struct variant Frame::Record at line 1 column 11"},
      {R"({"Record":"x"})", R"(invalid type: string "x", expected struct variant Frame::Record at line 1 column 13)"},
      {R"({"Record":[1,2.5,true]})",
       "invalid length 3, expected struct variant Frame::Record with 6 elements at line 1 column 22"},
      {R"({"Record":[1,2.5,true,[1],1,null,3]})", "trailing characters at line 1 column 34"},
      {R"({"Record":{"sequence":1,"sequence":2}})", "duplicate field `sequence` at line 1 column 34"},
      {R"({"Record":{"sequence":1}})", "missing field `elapsed` at line 1 column 24"},
      {R"({"Record":{"sequence":1,"elapsed":0,"tx":1,"bytes":[],"transferred":0}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 42"},
      {R"({"Record":{"sequence":1,"elapsed":"0","tx":true,"bytes":[],"transferred":0}})",
       R"(invalid type: string "0", expected f64 at line 1 column 37)"},
      {R"({"Record":{"sequence":1,"elapsed":0,"tx":true,"bytes":[256],"transferred":0}})",
       "invalid value: integer `256`, expected u8 at line 1 column 58"},
      {R"({"Record":{"sequence":1,"elapsed":0,"tx":true,"bytes":[],"transferred":0,"status":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 92"},
      {R"({"Gap":"5"})", R"(invalid type: string "5", expected u64 at line 1 column 10)"},
      {R"({"Gap":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"Issue":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"Ready":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
      {R"({})", "invalid value: map, expected map with a single key at line 1 column 2"},
      {R"({"Gap":5,"End":null})", "invalid value: map, expected map with a single key at line 1 column 9"},
      {R"(5)", "invalid type: integer `5`, expected enum Frame at line 1 column 1"},
      {R"("End" x)", "trailing characters at line 1 column 7"},
      {R"({"Gap":5}})", "trailing characters at line 1 column 10"},
      {R"({"Gap":5)", "EOF while parsing an object at line 1 column 8"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto read = deserialize_frame(c.line);
    // A line that reads gives "(read)", which matches no expected text, so an accepted line fails
    // its case with a readable value.
    EXPECT_EQ(read ? std::string("(read)") : read.error(), c.error) << c.line;
  }
}

}  // namespace
}  // namespace wren
