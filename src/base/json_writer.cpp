/*
 * Appends JSON forms to a string: escaped strings, integers, booleans, doubles and byte arrays as
 * compact lists of integers. `format_f64` writes the shortest round-trip form of a double.
 * `write_f64` uses it with a '+' in the exponent and writes null for non-finite values.
 * `write_f64_as_found` uses it without the '+' for the "found" part of error texts.
 */
#include "base/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "base/byte_texts.hpp"
#include "base/text.hpp"

namespace wren::json {

namespace {

// Shortest round-trip form. `plus_exponent` gives the written form ("1e+16"); without it the
// exponent carries only a minus sign, as the error texts show floats ("1e16").
void format_f64(std::string& out, double value, bool plus_exponent) {
  // A zero is written directly so that the sign bit is kept: -0.0 stays "-0.0".
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;  // 32 bytes hold every double
  // buf: [-]d[.ddd]e(+|-)xx
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[20];
  int length = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[length++] = *p;
  }
  int exponent = 0;
  // The '+' is stepped over because from_chars does not accept a leading plus sign.
  std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);
  const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  const std::string_view d(digits, static_cast<std::size_t>(length));
  // Traced examples, with kk the count of integer digits: 100 gives digits "1" and kk 3, so
  // "100.0". 1234.5 gives digits "12345" and kk 4, so "1234.5". 0.001 gives kk -2, so "0.001".
  // 1e-6 gives kk -5 and 1e16 gives kk 17, and both fall through to the exponent form.
  if (length <= kk && kk <= 16) {
    out += d;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += d.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d;
  } else {
    out += d[0];
    if (length > 1) {
      out += '.';
      out += d.substr(1);
    }
    out += 'e';
    const int e = kk - 1;
    if (e < 0) {
      out += '-';
    } else if (plus_exponent) {
      out += '+';
    }
    char eb[8];
    auto r = std::to_chars(eb, eb + sizeof eb, e < 0 ? -e : e);
    out.append(eb, r.ptr);
  }
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    append_lossy_utf8(out, text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  append_lossy_utf8(out, text.substr(run));
  out += '"';
}

void write_u64(std::string& out, std::uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void write_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  format_f64(out, value, true);
}

void write_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  // At most "255," per byte plus the brackets.
  const std::size_t start = out.size();
  // The buffer is sized for the worst case, and the returned length shrinks the string to what was
  // written. For example, {1, 255} gives "[1,255]", which is 7 of the 10 bytes reserved.
  out.resize_and_overwrite(start + bytes.size() * 4 + 2, [&bytes, start](char* data, std::size_t) {
    char* p = data + start;
    *p++ = '[';
    p = write_byte_texts(p, bytes);
    if (bytes.empty()) {
      *p++ = ']';
    } else {
      p[-1] = ']';  // in place of the last comma
    }
    return static_cast<std::size_t>(p - data);
  });
}

void write_f64_as_found(std::string& out, double value) { format_f64(out, value, false); }

}  // namespace wren::json
