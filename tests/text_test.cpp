/*
 * Checks the text helpers from base/text.hpp against tables of inputs and expected results: UTF-8
 * checking, decoding, encoding and lossy repair, COM port names, quoting, hex digits and hex
 * strings, UTF-16 conversions, ASCII letter case, and parsing of unsigned numbers. The tests share
 * no state. Several run two functions over the same table so that they must agree, such as the
 * checker and the decoder, or lossy repair and the checker.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wren {
namespace {

// One input, and whether both the checker and the decoder must accept it.
struct Utf8Case {
  std::string_view text;
  bool valid;
};

TEST(Text, Utf8CheckAndDecodeAgree) {
  // Covers each encoded length with legal values, including the highest code point, and each kind
  // of byte run the table marks as refused: overlong forms, a surrogate, a value above U+10FFFF, a
  // cut-short sequence, a lone continuation byte, the five-byte form and a stray 0xFF.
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
    // PrintToString escapes the raw bytes so a failure message stays readable.
    EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(std::string(text));
    // Checking and decoding must give the same verdict for every case.
    EXPECT_EQ(decode_utf8(text).has_value(), valid) << testing::PrintToString(std::string(text));
  }
}

TEST(Text, DecodeGivesEachCodePointWithItsBytes) {
  // 'a' takes one byte, U+00A9 two and U+1F426 four, so begin and end are byte offsets with end
  // exclusive: 0 to 1, 1 to 3 and 3 to 7.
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
  // The values sit on either side of each change in encoded length: 0x7F and 0x80 go from one byte
  // to two, 0x7FF and 0x800 from two to three, 0xFFFF and 0x10000 from three to four. U+10FFFF is
  // the highest legal code point.
  for (const char32_t code_point : {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFD', U'\uFFFF',
                                    U'\U00010000', U'\U0010FFFF'}) {
    std::string out;
    append_utf8(out, code_point);
    const auto points = decode_utf8(out);
    ASSERT_TRUE(points.has_value()) << static_cast<std::uint32_t>(code_point);
    ASSERT_EQ(points->size(), 1u);
    EXPECT_EQ(points->front().value, code_point);
    // An end equal to the output's size shows the decoder read exactly the bytes append_utf8 wrote
    // as a single code point.
    EXPECT_EQ(points->front().end, out.size());
  }
}

TEST(Text, LossyFormReplacesEachByteOutsideAWellFormedSequence) {
  // Each byte outside a well-formed sequence becomes its own U+FFFD (EF BF BD). The cut-short
  // "\xE2\x82x" gives two replacements and keeps 'x', and the three surrogate bytes give three.
  // Well-formed sequences, U+FFFD included, pass through unchanged.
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
    // Whatever the input, the repaired text must pass the checker.
    EXPECT_TRUE(is_valid_utf8(lossy));
  }
}

TEST(Text, ComPortNames) {
  // Accepted names are uppercase "COM" followed by a decimal number from 1 with no leading zero
  // and nothing before or after; COM256 is still accepted.
  const std::pair<std::string_view, bool> cases[] = {
      {"COM1", true},   {"COM9", true},  {"COM10", true}, {"COM256", true}, {"COM", false},
      {"COM0", false},  {"COM01", false}, {"com3", false}, {"COM3a", false}, {"COM-1", false},
      {"XCOM3", false}, {"", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_com_port_name(name), valid) << name;
}

TEST(Text, QuotedForms) {
  // quoted_path wraps the text in double quotes and puts a backslash before each backslash and
  // quote: C:\logs\"a" becomes "C:\\logs\\\"a\"".
  EXPECT_EQ(quoted_path(R"(C:\logs\"a")"), R"("C:\\logs\\\"a\"")");
  EXPECT_EQ(quoted_path(""), R"("")");
  EXPECT_EQ(quoted_literal("a\"b\\c\t\r\n"), R"("a\"b\\c\t\r\n")");
  EXPECT_EQ(quoted_literal(std::string_view("\0\x01\x7F\xC2\x85\xC2\xA9", 7)), "\"\\0\\u{1}\\u{7f}\\u{85}\xC2\xA9\"");
}

TEST(Text, HexDigits) {
  // Either letter case is accepted. '/' sits just below '0' and 'g' just past 'f', and both give
  // -1.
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
  // Decoding needs an even number of hex digits and nothing else: no sign, space or 0x prefix. An
  // empty text gives an empty vector, not nullopt.
  for (const char* bad : {"0", "000fa5f", "0g", "-1", " 0", "0x"}) EXPECT_EQ(decode_hex(bad), std::nullopt) << bad;
}

TEST(Text, WideBufferIsCutAtItsFirstNul) {
  // The units after the first NUL, here 'x', are ignored.
  const std::u16string units{u'C', u'O', u'M', u'3', u'\0', u'x'};
  EXPECT_EQ(text_from_wide_buffer(units), "COM3");
  EXPECT_EQ(text_from_wide_buffer(std::u16string_view(u"ab")), "ab");  // no NUL: the whole buffer
  // 0xDC00 is a low surrogate with no high one before it. 0xD83D is followed by the NUL, so its
  // low half 0xDE00 is never read. Each lone surrogate becomes U+FFFD.
  EXPECT_EQ(text_from_wide_buffer(std::u16string{char16_t(0xDC00), u'a', char16_t(0xD83D), u'\0', char16_t(0xDE00)}),
            "\xEF\xBF\xBD" "a\xEF\xBF\xBD");  // a pair cut by the NUL is two lone surrogates
  EXPECT_EQ(text_from_wide_buffer({}), "");
}

TEST(Text, WideTextOfUtf8OnlyElseNothing) {
  // Unlike utf16_from_utf8, wide_text refuses invalid UTF-8 instead of replacing it. U+1F600
  // becomes the surrogate pair D83D DE00.
  EXPECT_EQ(wide_text("USB\\VID_1A86"), u"USB\\VID_1A86");
  EXPECT_EQ(wide_text("Ger\xC3\xA4t \xF0\x9F\x98\x80"), u"Gerät \xD83D\xDE00");
  EXPECT_EQ(wide_text(""), u"");
  for (const char* bad : {"a\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xC3"}) EXPECT_EQ(wide_text(bad), std::nullopt) << bad;
}

TEST(Text, AsciiLetterCaseOnly) {
  // Only a-z and A-Z change. The two bytes of ä and Ä stay as they are, and '@', '[', '`' and '{'
  // border the letter ranges without being letters.
  EXPECT_EQ(upper_ascii("usb\\vid_1a86&Pid_7523 \xC3\xA4"), "USB\\VID_1A86&PID_7523 \xC3\xA4");
  EXPECT_EQ(lower_ascii("OEM12.INF @[`{ \xC3\x84"), "oem12.inf @[`{ \xC3\x84");
  EXPECT_EQ(upper_ascii(u'z'), u'Z');
  EXPECT_EQ(upper_ascii('{'), '{');
  EXPECT_EQ(lower_ascii('@'), '@');

  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"Root\\COM0COM\\0000", "ROOT\\com0com\\0000", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"a@", "A`", false},  // neighbours of the letters are not letters
      {"\xC3\xA4", "\xC3\x84", false},  // nor is anything outside ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // The same table is run through the UTF-16 overload so that both overloads must agree.
    EXPECT_EQ(equal_ignoring_ascii_case(utf16_from_utf8(c.a), utf16_from_utf8(c.b)), c.equal) << c.a << " / " << c.b;
  }
}

TEST(Text, UnsignedNumbersAreTheWholeText) {
  struct Case {
    std::string_view text;
    int base;
    PlusSign plus;
    std::optional<std::uint32_t> value;
  };
  // The whole text must be digits in the given base. One '+' is allowed only with
  // PlusSign::allowed, and only before at least one digit. '-' and a 0x prefix are always refused.
  // 4294967296 is 2^32, one past the uint32 maximum.
  const Case cases[] = {
      {"0", 10, PlusSign::refused, 0},
      {"007", 10, PlusSign::refused, 7},  // leading zeros
      {"4294967295", 10, PlusSign::refused, 4294967295u},
      {"4294967296", 10, PlusSign::refused, std::nullopt},  // too large
      {"", 10, PlusSign::refused, std::nullopt},
      {"+7", 10, PlusSign::refused, std::nullopt},
      {"+7", 10, PlusSign::allowed, 7},
      {"+", 10, PlusSign::allowed, std::nullopt},
      {"++7", 10, PlusSign::allowed, std::nullopt},
      {"-0", 10, PlusSign::allowed, std::nullopt},
      {" 7", 10, PlusSign::refused, std::nullopt},
      {"7 ", 10, PlusSign::refused, std::nullopt},
      {"1a", 10, PlusSign::refused, std::nullopt},
      {"1a", 16, PlusSign::refused, 0x1A},
      {"fFfFfFfF", 16, PlusSign::refused, 0xFFFFFFFFu},
      {"0x1", 16, PlusSign::refused, std::nullopt},
      {"+g", 16, PlusSign::allowed, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned<std::uint32_t>(c.text, c.base, c.plus), c.value) << c.text;

  // The range is the type's.
  EXPECT_EQ(parse_unsigned<std::uint8_t>("255"), 255);
  // Leading zeros do not hide the range check: 256 does not fit in a uint8. In the hex case below,
  // "100" is 256 as well.
  EXPECT_EQ(parse_unsigned<std::uint8_t>("0000256"), std::nullopt);
  EXPECT_EQ(parse_unsigned<std::uint8_t>("+ff", 16, PlusSign::allowed), 0xFF);
  EXPECT_EQ(parse_unsigned<std::uint8_t>("100", 16, PlusSign::allowed), std::nullopt);
  EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551616"), std::nullopt);
}

TEST(Utf16FromUtf8, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(os::utf16_from_utf8("Ger\xC3\xA4t \xF0\x9F\x98\x80"), u"Gerät \xD83D\xDE00");
  // The literal is split so that 'b' is not read as part of the \xFF escape; the same split
  // appears at the other literals that follow a hex escape. A stray 0xFF and a lead byte 0xC3 cut
  // short by the end each become U+FFFD.
  EXPECT_EQ(os::utf16_from_utf8("a\xFF" "b\xC3"), u"a\uFFFD" u"b\uFFFD");
  EXPECT_EQ(os::utf16_from_utf8("\xC0\xAF"), u"\uFFFD\uFFFD");        // overlong
  EXPECT_EQ(os::utf16_from_utf8("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // a surrogate
}

TEST(Utf16ToUtf8, DecodesPairsAndReplacesLoneSurrogates) {
  EXPECT_EQ(os::utf8_from_utf16(u"a\u00e9\u20ac\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // A high surrogate followed by 'b' and a low surrogate at the end have no partner, so each
  // becomes U+FFFD.
  EXPECT_EQ(os::utf8_from_utf16(std::u16string{u'a', char16_t(0xD800), u'b', char16_t(0xDC00)}), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(WideBytesToString, StopsAtZeroIgnoresAnOddByteAndReplacesSurrogates) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // Bytes are read as little-endian 16-bit units: {0x3D, 0xD8, 0x00, 0xDE} is D83D DE00, which is
  // U+1F600. A zero unit ends the text, a final odd byte is ignored, and 0xD800 followed by 'x'
  // becomes U+FFFD.
  const std::vector<Case> cases{
      {{'a', 0, 'b', 0}, "ab"},
      {{'a', 0, 'b', 0, 'c'}, "ab"},
      {{'a', 0, 0, 0, 'b', 0}, "a"},
      {{0x00, 0xD8, 'x', 0}, "\xEF\xBF\xBDx"},
      {{0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wide_bytes_to_string(c.bytes), c.text);
}

}  // namespace
}  // namespace wren
