/*
 * Exercises the JSON layer end to end: the writers that append text to a string, `parse_value`
 * that builds a `Value` tree, the validators `check_value` and `check_members` that only check
 * text, the readers that turn a `Value` into a fixed type, and the streaming `DocumentReader`. The
 * helpers `written` and `parse_error` turn both values and parse results into plain strings, so
 * every expectation compares text. The `kSyntaxErrors` table serves two tests: parsing and
 * checking must give exactly the same message and position for each text. The long byte-run test
 * compares `DocumentReader::read_bytes` against `testing::read_each_element`, which reads the same
 * text one element at a time.
 */
#include "base/json_document.hpp"
#include "base/json_scalar.hpp"
#include "base/json_text_value.hpp"
#include "base/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/json_tree.hpp"
#include "support/payload_reference.hpp"

namespace wren::json {
namespace {

// Writes into a fresh string, so two trees can be compared as text; object members appear in the
// order the `Object` stores them.
std::string written(const Value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

// Turns both outcomes into one string. A text that parses unexpectedly shows up as "parsed: " plus
// its rewritten value, instead of an empty or misleading error.
std::string parse_error(std::string_view text) {
  auto value = parse_value(text);
  if (value) return "parsed: " + written(*value);
  return value.error();
}

// ---- writer ---------------------------------------------------------------------------------

struct FloatCase {
  double value;
  const char* text;
};

// Integral values keep ".0" so they read back as floats. The form switches to an exponent at both
// ends: 0.00001 stays plain while 0.000001 becomes 1e-6, and 9999999999999998.0 stays plain while
// 1e16 becomes 1e+16. Infinities and NaN, which JSON cannot express, are written as null.
TEST(WriteF64, ShortestRoundTripForm) {
  const FloatCase cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {12.0, "12.0"},
      {100.0, "100.0"},
      {12.5, "12.5"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456.789, "123456.789"},
      {-7.25, "-7.25"},
      {-1e-7, "-1e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_f64(out, c.value);
    EXPECT_EQ(out, c.text) << c.text;
  }
}

TEST(WriteF64, ReadsBackAsTheSameValue) {
  // 0.1 + 0.2 and 1.0 / 3.0 need all 17 significant digits to round-trip. 4.9e-324 is the smallest
  // subnormal, and 6.02214076e23 and 1234.5678e100 need an exponent.
  const double values[] = {0.1 + 0.2, 1.0 / 3.0, 2.0 / 3.0 * 1e-9, 6.02214076e23, 4.9e-324, 1234.5678e100, -0.0};
  for (double v : values) {
    std::string out;
    write_f64(out, v);
    auto back = parse_value(out);
    ASSERT_TRUE(back) << out;
    // A non-null double shows the written form made the parser choose the floating kind and not an
    // integer kind, even for values that are whole numbers.
    const double* d = back->get_if<double>();
    ASSERT_NE(d, nullptr) << out;
    // -0.0 == 0.0 compares equal, so the sign check is what catches a lost minus sign.
    EXPECT_EQ(std::signbit(*d), std::signbit(v));
    EXPECT_EQ(*d, v) << out;
  }
}

TEST(WriteString, EscapesQuotesBackslashesAndControlCharacters) {
  // Only the quote, the backslash and bytes below 0x20 are escaped. DEL (0x7f), valid multi-byte
  // UTF-8 and "/" pass unchanged.
  const std::pair<std::string, const char*> cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\ports", R"("C:\\ports")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"Ger\xc3\xa4t \xe2\x82\xac \xf0\x9f\x98\x80", "\"Ger\xc3\xa4t \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"/", R"("/")"},
      // Paths and system texts are bytes: what is not UTF-8 is written as U+FFFD.
      {"/rec/Wrenport-\xFF\"x", "\"/rec/Wrenport-\xEF\xBF\xBD\\\"x\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& [text, expected] : cases) {
    std::string out;
    write_string(out, text);
    EXPECT_EQ(out, expected);
  }
}

// Writers append to the same buffer with no separators of their own; the spaces come from the
// test. The empty byte list is "[]".
TEST(Write, IntegersBooleansBytesAndTrees) {
  std::string out;
  write_u64(out, 0);
  out += ' ';
  write_u64(out, std::numeric_limits<std::uint64_t>::max());
  out += ' ';
  write_bool(out, true);
  write_bool(out, false);
  out += ' ';
  write_bytes(out, {});
  write_bytes(out, std::vector<std::uint8_t>{0, 9, 10, 99, 100, 255});
  EXPECT_EQ(out, "0 18446744073709551615 truefalse [][0,9,10,99,100,255]");

  // The tree is written with no spaces. The int64 -3 appears bare while 1.0 keeps its fraction.
  Value tree(Object{{"a", Array{Value(nullptr), Value(true), Value(std::int64_t{-3}), Value(1.0)}},
                    {"b", Object{}},
                    {"c", "x"}});
  EXPECT_EQ(written(tree), R"({"a":[null,true,-3,1.0],"b":{},"c":"x"})");
}

// The "x" already in the buffer must survive, and a second call must append after the first array,
// not replace it.
TEST(Write, EveryByteValueAfterTextInTheBuffer) {
  std::vector<std::uint8_t> all(256);
  std::string expected = "x[";
  for (unsigned b = 0; b < 256; ++b) {
    all[b] = static_cast<std::uint8_t>(b);
    expected += std::to_string(b) + (b == 255 ? "]" : ",");
  }
  std::string out = "x";
  write_bytes(out, all);
  EXPECT_EQ(out, expected);
  write_bytes(out, std::vector<std::uint8_t>{7});
  EXPECT_EQ(out, expected + "[7]");

  // Neighbours of every length next to each other, in an odd count.
  std::vector<std::uint8_t> mixed;
  std::string mixed_text = "[";
  for (unsigned i = 0; i < 255; ++i) {
    // 97 is odd and so coprime with 256, so the 255 steps give distinct values in scrambled order:
    // i=1 gives 97, i=2 gives 194, i=3 gives 291 % 256 = 35. One-, two- and three-digit numbers
    // end up next to each other.
    mixed.push_back(static_cast<std::uint8_t>(i * 97 % 256));
    mixed_text += std::to_string(i * 97 % 256) + (i == 254 ? "]" : ",");
  }
  out.clear();
  write_bytes(out, mixed);
  EXPECT_EQ(out, mixed_text);
}

// ---- parse_value: syntax texts and positions --------------------------------------------------

struct ErrorCase {
  std::string text;
  std::string error;
};

const ErrorCase kSyntaxErrors[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"tx", "expected ident at line 1 column 2"},
      {"@", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e309", "number out of range at line 1 column 6"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"[1,2,]", "trailing comma at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      // Long arrays of small integers, as payloads are, with the odd element inside them.
      {"[1,2,3,4,5,6,]", "trailing comma at line 1 column 14"},
      {"[1,2,3,,4,5,6]", "expected value at line 1 column 8"},
      {"[1,2,03,4,5,6]", "invalid number at line 1 column 7"},
      {"[1,2,3.,4,5,6]", "invalid number at line 1 column 8"},
      {"[1,2,3e,4,5,6]", "invalid number at line 1 column 8"},
      {"[1,2,3 4,5,6]", "expected `,` or `]` at line 1 column 8"},
      {"[1,2,3x,4,5,6]", "expected `,` or `]` at line 1 column 7"},
      {"[1,2,3,4,5,6}", "expected `,` or `]` at line 1 column 13"},
      {"[1,2,3,4,5,6", "EOF while parsing a list at line 1 column 12"},
      {"[1,2,3,4,5,", "EOF while parsing a value at line 1 column 11"},
};

TEST(ParseValue, SyntaxErrorsWithPositions) {
  // Every text in the table must fail. A text that parses would show up as a "parsed:" string that
  // matches no message.
  for (const auto& c : kSyntaxErrors) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// Checking a text without building it answers exactly as parsing it does, and gives the members of
// an object as reading them from the checked text gives them.
TEST(CheckValue, AnswersAsTheParserDoes) {
  // Validating without building a tree must fail with the identical message and position, both for
  // a plain check and for the member-listing check.
  for (const auto& c : kSyntaxErrors) {
    auto checked = check_value(c.text);
    ASSERT_FALSE(checked) << c.text;
    EXPECT_EQ(checked.error(), c.error);
    auto members = check_members(c.text);
    ASSERT_FALSE(members) << c.text;
    EXPECT_EQ(members.error(), c.error);
  }
  const std::string valid[] = {
      R"({"b":[1,22,255,0,7,1000,-1,2.5,1e2,"x"],"a":{"c":1},"b":3,"a\u0062":null})",
      " { \"k\" : [ 1 , 2 ] , \"j\":\ttrue }\n",
      "{}",
      "[1,2,3]",
      "\"text\"",
      "12",
  };
  for (const std::string& text : valid) {
    EXPECT_TRUE(check_value(text)) << text;
    auto members = check_members(text);
    ASSERT_TRUE(members) << text << ": " << members.error();
    // The reference is the member list `TextValue` reads from the raw text. Each key and each
    // member's raw text must agree, including for the texts that are not objects.
    const auto expected = TextValue(text).members();
    ASSERT_EQ(members->size(), expected.size()) << text;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ((*members)[i].first, expected[i].first) << text;
      EXPECT_EQ((*members)[i].second.text(), expected[i].second.text()) << text;
    }
  }
  // The last of a repeated key, in key order.
  auto members = check_members(R"({"b":1,"a":2,"b":[3]})");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].first, "a");
  EXPECT_EQ((*members)[1].second.text(), "[3]");
}

// 127 open brackets parse. The 128th bracket itself triggers the limit, so the error stands at
// column 128.
TEST(ParseValue, NestingIsLimitedTo127Levels) {
  auto nested = [](int levels, char open, std::string_view inner, char close) {
    std::string text(static_cast<std::size_t>(levels), open);
    text += inner;
    text.append(static_cast<std::size_t>(levels), close);
    return text;
  };
  EXPECT_TRUE(parse_value(nested(127, '[', "", ']')));
  EXPECT_EQ(parse_error(nested(128, '[', "", ']')), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // The 127 nested objects hold "1" at the bottom. Replacing it with "[]" opens a 128th level.
  for (int i = 0; i < 127; ++i) objects += "{\"k\":";
  EXPECT_TRUE(parse_value(objects + "1" + std::string(127, '}')));
  // Only the first 24 characters are compared, exactly "recursion limit exceeded", leaving the
  // position out of the check.
  EXPECT_EQ(parse_error(objects + "[]" + std::string(127, '}')).substr(0, 24), "recursion limit exceeded");
}

// Non-negative integers up to the u64 maximum stay uint64, and negative ones down to the int64
// minimum stay int64. One past either limit becomes a double. "-0" becomes a double so its sign
// survives, and any fraction or exponent gives a double. 0e999999999999 is zero and 1e-400
// underflows to 0.0 without error, unlike 1e400 in the syntax table.
TEST(ParseValue, NumbersKeepTheirKind) {
  auto v = parse_value("[0,18446744073709551615,18446744073709551616,-1,-9223372036854775808,"
                       "-9223372036854775809,-0,1.5,1e2,1E-2,0e999999999999,1e-400]");
  ASSERT_TRUE(v) << v.error();
  const Array& a = *v->get_if<Array>();
  ASSERT_EQ(a.size(), 12u);
  EXPECT_EQ(*a[0].get_if<std::uint64_t>(), 0u);
  EXPECT_EQ(*a[1].get_if<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*a[2].get_if<double>(), 18446744073709551616.0);
  EXPECT_EQ(*a[3].get_if<std::int64_t>(), -1);
  EXPECT_EQ(*a[4].get_if<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*a[5].get_if<double>(), -9223372036854775809.0);
  ASSERT_NE(a[6].get_if<double>(), nullptr);
  EXPECT_TRUE(std::signbit(*a[6].get_if<double>()));
  EXPECT_EQ(*a[7].get_if<double>(), 1.5);
  EXPECT_EQ(*a[8].get_if<double>(), 100.0);
  EXPECT_EQ(*a[9].get_if<double>(), 0.01);
  EXPECT_EQ(*a[10].get_if<double>(), 0.0);
  EXPECT_EQ(*a[11].get_if<double>(), 0.0);
}

TEST(ParseValue, StringsDecodeEscapesAndSurrogatePairs) {
  auto v = parse_value(R"(" \" \\ \/ \b \f \n \r \t \u0041 \u00e4 \u20ac \ud83d\ude00 ")");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v->get_if<std::string>(), " \" \\ / \b \f \n \r \t A \xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80 ");
}

TEST(ParseValue, ObjectsSortKeysByBytesAndKeepTheLastOfARepeatedKey) {
  auto v = parse_value(" { \"b\" : 1 , \"a\\u0062\" : 2, \"B\": 3, \"\xc3\xa4\": 4, \"b\": 5, \"a\": {} } ");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(written(*v), "{\"B\":3,\"a\":{},\"ab\":2,\"b\":5,\"\xc3\xa4\":4}");
  ASSERT_NE(v->find("ab"), nullptr);
  EXPECT_EQ(*v->find("ab")->get_if<std::uint64_t>(), 2u);
  // `find` compares keys exactly, so "A" does not match "a". On a non-object value it answers null
  // and does not fail.
  EXPECT_EQ(v->find("A"), nullptr);
  EXPECT_EQ(Value(1.0).find("a"), nullptr);
}

TEST(MakeObject, SortsAndDeduplicates) {
  // `make_object` keeps the same rule as the parser: keys sorted, and the last "z" wins.
  Object o = make_object({{"z", Value(1.0)}, {"a", Value(true)}, {"z", Value("last")}});
  EXPECT_EQ(written(Value(std::move(o))), R"({"a":true,"z":"last"})");
}

// ---- command-path value readers -------------------------------------------------------------

TEST(DescribeFound, NamesEveryKindOfValue) {
  const std::pair<Value, const char*> cases[] = {
      {Value(nullptr), "null"},
      {Value(true), "boolean `true`"},
      {Value(false), "boolean `false`"},
      {Value(std::uint64_t{5}), "integer `5`"},
      {Value(std::int64_t{-1}), "integer `-1`"},
      {Value(9600.0), "floating point `9600.0`"},
      {Value(1.5), "floating point `1.5`"},
      {Value(-0.0), "floating point `-0.0`"},
      {Value(1e16), "floating point `1e16`"},
      {Value(2.5e-7), "floating point `2.5e-7`"},
      {Value("9600"), R"(string "9600")"},
      {Value("a\"b\\c\td\ne\rf"), R"(string "a\"b\\c\td\ne\rf")"},
      {Value(std::string("\0\x1b\x7f", 3)), R"(string "\0\u{1b}\u{7f}")"},
      {Value("\xc3\xa4\xc2\x85"), "string \"\xc3\xa4\\u{85}\""},
      {Value(Array{}), "sequence"},
      {Value(Object{}), "map"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(describe_found(value), text);
}

TEST(ValueReaders, WidthsAndTypes) {
  // Folds any reader result into "ok" or its message, so error texts can be compared directly.
  auto err = [](auto result) { return result ? std::string("ok") : result.error(); };
  EXPECT_EQ(*read_u8(Value(std::uint64_t{255})), 255);
  // "invalid value" means the kind fits but the number does not (too wide or negative). "invalid
  // type" means the wrong kind, as with the integral float 9600.0 for u32.
  EXPECT_EQ(err(read_u8(Value(std::uint64_t{256}))), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(err(read_u8(Value(std::int64_t{-1}))), "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(*read_u32(Value(std::uint64_t{4294967295u})), 4294967295u);
  EXPECT_EQ(err(read_u32(Value(std::uint64_t{4294967296u}))), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(err(read_u32(Value(9600.0))), "invalid type: floating point `9600.0`, expected u32");
  EXPECT_EQ(*read_u64(Value(std::numeric_limits<std::uint64_t>::max())), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(err(read_u64(Value(std::int64_t{-1}))), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(err(read_u64(Value(1.5))), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(err(read_u64(Value("1"))), R"(invalid type: string "1", expected u64)");
  EXPECT_EQ(err(read_u64(Value(nullptr))), "invalid type: null, expected u64");
  // `read_f64` also takes integers of either sign, converting them.
  EXPECT_EQ(*read_f64(Value(std::uint64_t{7})), 7.0);
  EXPECT_EQ(*read_f64(Value(std::int64_t{-7})), -7.0);
  EXPECT_EQ(err(read_f64(Value(true))), "invalid type: boolean `true`, expected f64");
  EXPECT_EQ(*read_string(Value("x")), "x");
  EXPECT_EQ(err(read_string(Value(Array{}))), "invalid type: sequence, expected a string");
  EXPECT_EQ(err(read_path_string(Value(std::uint64_t{5}))), "invalid type: integer `5`, expected path string");
  EXPECT_EQ(*read_bytes(Value(Array{Value(std::uint64_t{0}), Value(std::uint64_t{255})})),
            (std::vector<std::uint8_t>{0, 255}));
  // A bad element reports the plain u8 message, with no index of the element.
  EXPECT_EQ(err(read_bytes(Value(Array{Value(std::uint64_t{1}), Value(std::uint64_t{256})}))),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(err(read_bytes(Value(Object{}))), "invalid type: map, expected a sequence");
}

// ---- document reader ----------------------------------------------------------------------

TEST(DocumentReader, TypeErrorsStandAtTheOffendingValue) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {" 300", "invalid value: integer `300`, expected u8 at line 1 column 4"},
      {"-1", "invalid value: integer `-1`, expected u8 at line 1 column 2"},
      {"\n  9600.0", "invalid type: floating point `9600.0`, expected u8 at line 2 column 8"},
      {"\"12\"", "invalid type: string \"12\", expected u8 at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected u8 at line 1 column 1"},
      {"{}", "invalid type: map, expected u8 at line 1 column 1"},
      {"null", "invalid type: null, expected u8 at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected u8 at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\"1\\q\"", "invalid escape at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh reader, so no case depends on where a failed read left the previous
    // one.
    DocumentReader reader(c.text);
    auto v = reader.read_u8();
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), c.error);
  }
}

TEST(DocumentReader, BytesArraysInAnyLayout) {
  struct Case {
    std::string text;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  // A bad element is reported at its last byte: "[1,256]" at column 6, "[1,2555]" at column 7.
  // "2e1" is described as the float 20.0. A string where an array belongs is a type error against
  // "a sequence".
  const Case cases[] = {
      {"[]", {}, ""},
      {"[0,1,255]", {0, 1, 255}, ""},
      {"[ 0 , 10\n,\t255 ]", {0, 10, 255}, ""},
      {"[7,0,99,100]", {7, 0, 99, 100}, ""},
      {"[1,256]", {}, "invalid value: integer `256`, expected u8 at line 1 column 6"},
      {"[1,2555]", {}, "invalid value: integer `2555`, expected u8 at line 1 column 7"},
      {"[1,01]", {}, "invalid number at line 1 column 5"},
      {"[1,2.0]", {}, "invalid type: floating point `2.0`, expected u8 at line 1 column 6"},
      {"[1,2,]", {}, "trailing comma at line 1 column 6"},
      {"[1,2", {}, "EOF while parsing a list at line 1 column 4"},
      {"[1,2}", {}, "expected `,` or `]` at line 1 column 5"},
      {"[9,99,199,200,255,0,10,1]", {9, 99, 199, 200, 255, 0, 10, 1}, ""},
      {"[1,2,3,4,5,6,7,8,9,10]", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, ""},
      {"[1,2 ,3, 4,5,\n6,7]", {1, 2, 3, 4, 5, 6, 7}, ""},
      {"[1,25,300,4,5,6]", {}, "invalid value: integer `300`, expected u8 at line 1 column 9"},
      {"[1,25,1000,4,5,6]", {}, "invalid value: integer `1000`, expected u8 at line 1 column 10"},
      {"[1,2,00,4,5,6]", {}, "invalid number at line 1 column 7"},
      {"[1,2,-1,4,5,6]", {}, "invalid value: integer `-1`, expected u8 at line 1 column 7"},
      {"[1,2,2e1,4,5,6]", {}, "invalid type: floating point `20.0`, expected u8 at line 1 column 8"},
      {"[1,2,3,4,5,6,]", {}, "trailing comma at line 1 column 14"},
      {"[1,2,3,4,5,\"6\"]", {}, "invalid type: string \"6\", expected u8 at line 1 column 14"},
      {"\"ab\"", {}, "invalid type: string \"ab\", expected a sequence at line 1 column 4"},
  };
  for (const auto& c : cases) {
    DocumentReader reader(c.text);
    // The sentinel 42 shows that success replaces the vector's contents, not appends. The long
    // test below also uses it to show that failure leaves the vector untouched.
    std::vector<std::uint8_t> out{42};
    auto r = reader.read_bytes(out);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(out, c.bytes) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Arrays long enough that their runs are read many text bytes at a time, compact or with
// whitespace after the commas (some longer than the scanners' windows), with one element of every
// irregular kind at every place and texts that end at or well after the array: reading
// the array whole answers as reading it element by element does (the same bytes or the same first
// error, and the same place to go on from), and checking the text answers as parsing it does.
TEST(DocumentReader, LongByteRunsAnswerAsReadingEachElement) {
  // The regular values mix one-, two- and three-digit numbers, including the edges 0 and 255. Each
  // odd text stands in one element's place and is meant to upset the reader in its own way.
  const std::string regular[] = {"255", "7", "10", "199", "0", "99", "100", "31"};
  const std::string odd[] = {"256",  "999", "2555", "1000", "01", "00", "-1", "-0", "2.0", "1e2", "5E1", " 5", "5 ",
                             "\"5\"", "null", "", "123456789012345", "1234567890123456", std::string(400, '9'),
                             "[1]", "{}", "5]", "5}", "0,", "1,,2", "255\n", "\n" + std::string(70, ' ') + "5",
                             "\r\n\t 05", " ,5", "5 ,6", "\f5"};
  const std::string afters[] = {"", std::string(70, ' '), std::string(70, '1')};
  const std::string separators[] = {",", ", ", ",\n        ", ",\t\r\n", "," + std::string(62, ' ')};
  // Counts the texts read successfully as a whole, so the closing check proves the loops reached
  // valid arrays and not only errors.
  std::size_t read_whole = 0;
  for (const std::string& separator : separators) {
    for (const std::size_t length : {1u, 15u, 16u, 17u, 31u, 47u, 90u}) {
      for (std::size_t at = 0; at <= length; ++at) {
        for (std::size_t kind = 0; kind <= std::size(odd); ++kind) {
          // `kind` == size: no odd element; `at` == length: it stands after the last.
          if ((kind == std::size(odd)) != (at == length)) continue;
          std::string array = "[";
          for (std::size_t i = 0; i <= length; ++i) {
            // Example: for length 1 with no odd element, the loop writes "[7," (regular[(0*5+1) %
            // 8] is "7", then a separator and an empty element). The resize below trims the
            // separator, giving "[7]". With an odd element at 0, the loop stops at i == length and
            // gives "[256]" for the first odd kind.
            if (i == length && at != length) break;
            if (i != 0) array += separator;
            array += i == at ? (kind < std::size(odd) ? odd[kind] : "")
                             : regular[(i * 5 + length) % std::size(regular)];
          }
          // Removes only the separator that was appended before the empty last element.
          if (at == length) array.resize(array.size() - separator.size());
          array += ']';
          // Text after the closing bracket must not change how the array itself is read. With
          // digits after it, parsing and checking both fail on the trailing characters while the
          // reader still succeeds.
          for (const std::string& after : afters) {
            const std::string text = array + after;
            DocumentReader whole(text);
            std::vector<std::uint8_t> out{42};
            auto read = whole.read_bytes(out);
            DocumentReader single(text);
            // The element-by-element reading is the reference for the bytes, the first error and
            // the offset to go on from.
            auto expected = testing::read_each_element(single);
            ASSERT_EQ(read.has_value(), expected.has_value()) << text;
            if (read) {
              EXPECT_EQ(out, *expected) << text;
              // Equal offsets mean the whole-array read stops exactly where reading each element
              // would, right after the closing bracket.
              EXPECT_EQ(whole.offset(), single.offset()) << text;
              ++read_whole;
            } else {
              EXPECT_EQ(read.error(), expected.error()) << text;
              EXPECT_EQ(out, std::vector<std::uint8_t>{42}) << text;
            }
            auto parsed = parse_value(text);
            // Parsing and checking must agree on success, and on the exact message whenever they
            // fail.
            auto checked = check_value(text);
            ASSERT_EQ(checked.has_value(), parsed.has_value()) << text;
            if (!checked) {
              EXPECT_EQ(checked.error(), parsed.error()) << text;
            }
          }
        }
      }
    }
  }
  // 500 is a floor: the loops above build far more valid texts than that.
  EXPECT_GT(read_whole, 500u);
}

TEST(DocumentReader, SkipValueChecksSyntaxAndDepth) {
  // Skipping must consume the whole object, escapes and nesting included, and leave the reader
  // before the "7". `finish` then confirms nothing but whitespace remains.
  DocumentReader ok(R"({"a":[1,-2.5e3,"x\u0041",true,false,null,{"b":{}}]} 7)");
  EXPECT_TRUE(ok.skip_value());
  auto seven = ok.read_u8();
  ASSERT_TRUE(seven);
  EXPECT_EQ(*seven, 7);
  EXPECT_TRUE(ok.finish());

  DocumentReader bad(R"({"a":[1,}]})");
  auto r = bad.skip_value();
  ASSERT_FALSE(r);
  // The '}' where a value belongs is byte 9.
  EXPECT_EQ(r.error(), "expected value at line 1 column 9");

  // 128 open brackets with no closers: the depth limit is hit at the 128th bracket, before the
  // reader ever reaches end of input.
  std::string deep(128, '[');
  DocumentReader too_deep(deep);
  r = too_deep.skip_value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 128");
}

TEST(DocumentReader, KeysWithEscapesAreDecoded) {
  DocumentReader reader(R"({"a\"b":1,"plain":2})");
  // A record is read as `begin_record`, then repeated `next_key`, `colon` and a value, until
  // `next_key` succeeds with no key. `end_object` follows. `state` carries the member position
  // between `next_key` calls.
  ASSERT_TRUE(reader.begin_record("struct X"));
  DocumentReader::Members state;
  auto key = reader.next_key(state);
  // `key && *key` means the read succeeded and an object member follows. `**key` is the decoded
  // name, here with the escaped quote turned into a real one.
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(**key, "a\"b");
  ASSERT_TRUE(reader.colon());
  ASSERT_TRUE(reader.skip_value());
  key = reader.next_key(state);
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(**key, "plain");
  ASSERT_TRUE(reader.colon());
  ASSERT_TRUE(reader.skip_value());
  // After the last member, `next_key` succeeds with an empty key. That, not an error, is the sign
  // the object has ended.
  key = reader.next_key(state);
  ASSERT_TRUE(key);
  EXPECT_FALSE(*key);
  EXPECT_TRUE(reader.end_object());
  EXPECT_TRUE(reader.finish());
}

}  // namespace
}  // namespace wren::json
