/*
 * Text helpers built around one UTF-8 decoder. `next_code_point` checks a single sequence, and
 * `is_valid_utf8`, `decode_utf8` and `append_lossy_utf8` walk a text with it, stepping over ASCII
 * bytes directly where only validity matters. The other functions are separate conversions: UTF-16
 * buffers through the os converters, the quoted forms error texts use, and hex encoding and
 * decoding.
 */
#include "base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include "base/bytes.hpp"

namespace wren {

namespace {

// The code point that starts at `pos` and its length in bytes, or nothing when the bytes there
// are not well-formed UTF-8.
std::optional<std::pair<char32_t, std::size_t>> next_code_point(std::string_view text, std::size_t pos) {
  // `pos` must be below `text.size()`; every caller calls this only inside its loop bound.
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    return std::pair<char32_t, std::size_t>(lead, 1);
  } else if ((lead & 0xE0) == 0xC0) {
    // The lead's payload bits seed `value`, and `minimum` is the smallest code point that needs
    // this many bytes, so the overlong C0 80 (decoding to 0, under 0x80) is rejected.
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    // Continuation bytes (10xxxxxx) and leads F8 and above cannot start a sequence.
    return std::nullopt;
  }
  // A sequence cut short by the text's end fails, e.g. E2 82 with nothing after it.
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[pos + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  // Surrogates and values past U+10FFFF are rejected too, e.g. F4 90 80 80 decodes to 0x110000.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return std::pair(value, length);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const auto point = next_code_point(text, pos);
    if (!point) return false;
    pos += point->second;
  }
  return true;
}

std::optional<std::vector<CodePoint>> decode_utf8(std::string_view text) {
  std::vector<CodePoint> points;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto point = next_code_point(text, pos);
    if (!point) return std::nullopt;
    points.push_back({point->first, pos, pos + point->second});
    pos += point->second;
  }
  return points;
}

void append_lossy_utf8(std::string& out, std::string_view text) {
  std::size_t run = 0;  // start of the well-formed stretch not yet appended
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (const auto point = next_code_point(text, pos)) {
      pos += point->second;
      continue;
    }
    // Only the one failing byte is replaced and scanning resumes right after it, so E2 82 41
    // becomes U+FFFD U+FFFD "A": the stray 82 fails on its own as a continuation byte.
    out.append(text.data() + run, pos - run);
    out += "\xEF\xBF\xBD";
    run = ++pos;
  }
  out.append(text.data() + run, text.size() - run);
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_lossy_utf8(out, text);
  return out;
}

std::string text_from_wide_buffer(std::span<const char16_t> buffer) {
  const auto end = std::find(buffer.begin(), buffer.end(), u'\0');
  return utf8_from_utf16(std::u16string_view(buffer.begin(), end));
}

std::string wide_bytes_to_string(std::span<const std::uint8_t> bytes) {
  std::u16string units;
  // The loop condition skips an odd last byte: 5 bytes give 2 units.
  for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) units += static_cast<char16_t>(u16_at(bytes, at));
  // The cut at the first zero unit happens in `text_from_wide_buffer`.
  return text_from_wide_buffer(units);
}

std::optional<std::u16string> wide_text(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  return utf16_from_utf8(text);
}

bool is_com_port_name(std::string_view name) {
  if (name.size() < 4 || !name.starts_with("COM")) return false;
  // The first digit must not be 0; the `all_of` below then rechecks it along with every later
  // byte, so "COM1A" fails.
  if (name[3] < '1' || name[3] > '9') return false;
  return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string quoted_literal(std::string_view text) {
  std::string s = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // 0x100 lies outside the byte range and marks "no escape needed".
    std::uint32_t control = 0x100;
    switch (c) {
      case '"': s += "\\\""; continue;
      case '\\': s += "\\\\"; continue;
      case '\t': s += "\\t"; continue;
      case '\r': s += "\\r"; continue;
      case '\n': s += "\\n"; continue;
      case 0: s += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      control = c;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      control = static_cast<unsigned char>(text[i + 1]);
      ++i;
    }
    if (control == 0x100) {
      s += static_cast<char>(c);
      continue;
    }
    char hex[4];
    // The value is at most 0x9F, so base-16 `to_chars` writes one or two lowercase digits with no
    // padding, e.g. 0x1B gives "1b".
    auto r = std::to_chars(hex, hex + sizeof hex, control, 16);
    s += "\\u{";
    s.append(std::string_view(hex, static_cast<std::size_t>(r.ptr - hex)));
    s += '}';
  }
  s += '"';
  return s;
}

std::string quoted_path(std::string_view path) {
  std::string out = "\"";
  for (const char c : path) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

int hex_digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (const std::uint8_t byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  // Rejecting an odd length first keeps `text[i + 1]` in range.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit_value(static_cast<unsigned char>(text[i]));
    const int low = hex_digit_value(static_cast<unsigned char>(text[i + 1]));
    if (high < 0 || low < 0) return std::nullopt;
    // For "A5" this gives 10 << 4 | 5 = 0xA5.
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

}  // namespace wren
