#pragma once

// The system's text helpers: UTF-8 checking, decoding and encoding, UTF-16 conversions, ASCII
// letter case, the COM port name form, the quoted forms error texts show, and hex digits. Pure
// functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/utf8.hpp"

namespace wren {

// One code point with the byte range it takes in its text.
struct CodePoint {
  char32_t value;
  std::size_t begin;
  std::size_t end;
};

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF, no sequence
// cut short.
[[nodiscard]] bool is_valid_utf8(std::string_view text);
// The code points of `text`, or nothing when it is not well-formed UTF-8.
[[nodiscard]] std::optional<std::vector<CodePoint>> decode_utf8(std::string_view text);
// Appends the UTF-8 form of a code point (at most U+10FFFF).
using os::append_utf8;
// UTF-8 to UTF-16, each byte of an invalid sequence becoming U+FFFD; UTF-16 to UTF-8, an unpaired
// surrogate becoming U+FFFD.
using os::utf16_from_utf8;
using os::utf8_from_utf16;
// Appends `text` with each byte that is not part of a well-formed sequence replaced by U+FFFD:
// how the system writes texts that reach it as bytes (paths, system messages, device strings),
// since everything it writes is UTF-8.
void append_lossy_utf8(std::string& out, std::string_view text);
[[nodiscard]] std::string lossy_utf8(std::string_view text);

// A UTF-16 text from a platform buffer: cut at its first NUL (or the buffer's end) and converted to
// UTF-8, an unpaired surrogate becoming U+FFFD.
[[nodiscard]] std::string text_from_wide_buffer(std::span<const char16_t> buffer);
// The bytes as UTF-16 little-endian units (an odd last byte ignored), up to the first 0 unit,
// decoded with unpaired surrogates replaced.
[[nodiscard]] std::string wide_bytes_to_string(std::span<const std::uint8_t> bytes);
// The text as UTF-16 units; nothing for a text that is not UTF-8.
[[nodiscard]] std::optional<std::u16string> wide_text(std::string_view text);

// ASCII letter case: a unit or a text with its ASCII letters in upper or lower case (every other
// byte as it is), and texts equal but for the case of ASCII letters (so of equal length).
using os::equal_ignoring_ascii_case;
using os::lower_ascii;
using os::upper_ascii;

// Unsigned numbers read from texts.
using os::parse_unsigned;
using os::PlusSign;

// "COM" followed by decimal digits, the first of them 1 to 9 ("COM1", "COM10"; not "COM0", "COM").
[[nodiscard]] bool is_com_port_name(std::string_view name);

// `text` as a quoted literal, the form error texts quote texts in: double quotes around, a
// backslash before quotes and backslashes, \t \r \n \0, other control characters (C0, DEL, C1)
// as \u{hex}; everything else as it is.
[[nodiscard]] std::string quoted_literal(std::string_view text);
// A path as error texts show it: in double quotes, backslashes and quotation marks escaped.
[[nodiscard]] std::string quoted_path(std::string_view path);

// The value of a hex digit (either case), or -1 for any other byte.
[[nodiscard]] int hex_digit_value(unsigned char c);
// Bytes as lowercase hex digits, two per byte, high nibble first.
[[nodiscard]] std::string hex_lower(std::span<const std::uint8_t> bytes);
// The bytes of a text of hex digit pairs (either case), or nothing for an odd length or any other
// character.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

}  // namespace wren
