#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace wren {
namespace {

struct Utf8Case {
  std::string_view text;
  bool valid;
};

TEST(Text, Utf8CheckAndDecodeAgree) {
  const Utf8Case cases[] = {
      {"", true},
      {"COM3 plain", true},
      {"\xC2\xA9", true},                     // U+00A9
      {"\xE2\x82\xAC", true},                 // U+20AC
      {"\xF0\x9F\x90\xA6", true},             // U+1F426
      {"\xF4\x8F\xBF\xBF", true},             // U+10FFFF
      {"\xC0\xAF", false},                    // overlong '/'
      {"\xE0\x80\xAF", false},                // overlong '/'
      {"\xF0\x80\x80\xAF", false},            // overlong '/'
      {"\xED\xA0\x80", false},                // U+D800, a surrogate
      {"\xF4\x90\x80\x80", false},            // above U+10FFFF
      {"\xE2\x82", false},                    // cut short at the end
      {"\xE2\x82x", false},                   // cut short by a plain byte
      {"\x80", false},                        // a continuation byte alone
      {"\xF8\x88\x80\x80\x80", false},        // five-byte form
      {"ok\xFF", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(std::string(text));
    EXPECT_EQ(decode_utf8(text).has_value(), valid) << testing::PrintToString(std::string(text));
  }
}

TEST(Text, DecodeGivesEachCodePointWithItsBytes) {
  const auto points = decode_utf8("a\xC2\xA9\xF0\x9F\x90\xA6");
  ASSERT_TRUE(points.has_value());
  ASSERT_EQ(points->size(), 3u);
  EXPECT_EQ((*points)[0].value, U'a');
  EXPECT_EQ((*points)[1].value, U'\u00A9');
  EXPECT_EQ((*points)[1].begin, 1u);
  EXPECT_EQ((*points)[1].end, 3u);
  EXPECT_EQ((*points)[2].value, U'\U0001F426');
  EXPECT_EQ((*points)[2].begin, 3u);
  EXPECT_EQ((*points)[2].end, 7u);
}

TEST(Text, EncodeRoundTripsAtEachLengthBoundary) {
  for (const char32_t code_point : {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFD', U'\uFFFF',
                                    U'\U00010000', U'\U0010FFFF'}) {
    std::string out;
    append_utf8(out, code_point);
    const auto points = decode_utf8(out);
    ASSERT_TRUE(points.has_value()) << static_cast<std::uint32_t>(code_point);
    ASSERT_EQ(points->size(), 1u);
    EXPECT_EQ(points->front().value, code_point);
    EXPECT_EQ(points->front().end, out.size());
  }
}

TEST(Text, LossyFormReplacesEachByteOutsideAWellFormedSequence) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"/home/user/rec", "/home/user/rec"},
      {"Ger\xC3\xA4t \xF0\x9F\x90\xA6", "Ger\xC3\xA4t \xF0\x9F\x90\xA6"},
      {"rec\xFF", "rec\xEF\xBF\xBD"},                              // Latin-1 byte in a folder name
      {"\xE2\x82x", "\xEF\xBF\xBD\xEF\xBF\xBDx"},                  // cut short by a plain byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // overlong '/'
      {"\xED\xA0\x80!", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},  // a surrogate
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                           // U+FFFD itself stays
  };
  for (const auto& [text, expected] : cases) {
    const std::string lossy = lossy_utf8(text);
    EXPECT_EQ(lossy, expected) << testing::PrintToString(std::string(text));
    EXPECT_TRUE(is_valid_utf8(lossy));
  }
}

TEST(Text, ComPortNames) {
  const std::pair<std::string_view, bool> cases[] = {
      {"COM1", true},   {"COM9", true},  {"COM10", true}, {"COM256", true}, {"COM", false},
      {"COM0", false},  {"COM01", false}, {"com3", false}, {"COM3a", false}, {"COM-1", false},
      {"XCOM3", false}, {"", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_com_port_name(name), valid) << name;
}

TEST(Text, QuotedForms) {
  EXPECT_EQ(quoted_path(R"(C:\logs\"a")"), R"("C:\\logs\\\"a\"")");
  EXPECT_EQ(quoted_path(""), R"("")");
  EXPECT_EQ(quoted_literal("a\"b\\c\t\r\n"), R"("a\"b\\c\t\r\n")");
  EXPECT_EQ(quoted_literal(std::string_view("\0\x01\x7F\xC2\x85\xC2\xA9", 7)), "\"\\0\\u{1}\\u{7f}\\u{85}\xC2\xA9\"");
}

TEST(Text, HexDigits) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  EXPECT_EQ(hex_digit_value('g'), -1);
  EXPECT_EQ(hex_digit_value('/'), -1);
}

TEST(Text, HexEncodingAndDecoding) {
  const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa5ff");
  EXPECT_EQ(hex_lower({}), "");
  EXPECT_EQ(decode_hex("000fa5ff"), bytes);
  EXPECT_EQ(decode_hex("000FA5Ff"), bytes);
  EXPECT_EQ(decode_hex(""), std::vector<std::uint8_t>{});
  for (const char* bad : {"0", "000fa5f", "0g", "-1", " 0", "0x"}) EXPECT_EQ(decode_hex(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace wren
