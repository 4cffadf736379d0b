#include "base/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/byte_texts.hpp"
#include "base/text.hpp"

namespace wren::json {

namespace {

// The reader's syntax texts.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
constexpr std::string_view kSingleKeyMap = "invalid value: map, expected map with a single key";

// The document itself is level 1; level 128 is refused.
constexpr int kMaxDepth = 127;

bool is_whitespace(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The bulk of a payload is a compact run ",d,dd,ddd" of plain byte values. From `p` (a ','), each
// ',' with the value after it is taken while that value is 0 to 255 in one to three digits without
// a leading zero and is followed by ',' or ']'; `emit` gets each value. Answers
// where the run stops: at the ',' or ']' after the last value taken, so a general reader goes on
// from there as it would have after reading that value itself. Without branches on the digit
// count, which random payloads make unpredictable. This is the short form, for the last bytes of
// a text; `scan_byte_run` takes the bulk a window at a time.
template <class Emit>
const char* scan_byte_run_bytewise(const char* p, const char* end, Emit emit) {
  // Each step looks at the ',' and the four bytes after it.
  while (end - p >= 5 && *p == ',') {
    const auto* q = reinterpret_cast<const unsigned char*>(p + 1);
    const unsigned d0 = q[0] - unsigned{'0'};
    const unsigned d1 = q[1] - unsigned{'0'};
    const unsigned d2 = q[2] - unsigned{'0'};
    const unsigned d3 = q[3] - unsigned{'0'};
    const bool one = d0 < 10;
    const bool two = one & (d1 < 10);
    const bool three = two & (d2 < 10);
    const unsigned digits = unsigned{one} + unsigned{two} + unsigned{three};
    const unsigned up_to_two = d0 * 10 + d1;
    const unsigned up_to_three = up_to_two * 10 + d2;
    // Multiplied by the flags rather than chosen by them, which compilers turn into branches.
    const unsigned value = d0 + (up_to_two - d0) * unsigned{two} + (up_to_three - up_to_two) * unsigned{three};
    const unsigned char after = q[digits];
    const bool plain = one & !(three & (d3 < 10)) & (value <= 255) & !((d0 == 0) & two) &
                       ((after == ',') | (after == ']'));
    if (!plain) break;
    emit(static_cast<std::uint8_t>(value));
    p += 1 + digits;
  }
  return p;
}

// Runs are classified 64 text bytes at a time, eight bytes to a word, into one bit a byte. The
// loop that walks the values then depends only on those bits, not on the loads of the bytes
// before it.
constexpr std::size_t kWindow = 64;

constexpr std::uint64_t kEachByte = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x8080808080808080;
constexpr std::uint64_t kLowBits = 0x7F7F7F7F7F7F7F7F;
constexpr std::uint32_t kEachByte32 = 0x01010101;

// The high bit of each byte of `word` that is zero (exact: no carries cross bytes).
std::uint64_t zero_bytes(std::uint64_t word) { return ~(((word & kLowBits) + kLowBits) | word) & kHighBits; }
// The high bit of each byte below 10.
std::uint64_t bytes_below_ten(std::uint64_t word) {
  return ~(((word & kLowBits) + kEachByte * (0x80 - 10)) | word) & kHighBits;
}
std::uint64_t digit_bytes(std::uint64_t word) { return bytes_below_ten(word ^ (kEachByte * '0')); }
std::uint64_t zero_digit_bytes(std::uint64_t word) { return zero_bytes(word ^ (kEachByte * '0')); }
std::uint64_t comma_bytes(std::uint64_t word) { return zero_bytes(word ^ (kEachByte * ',')); }

// Bit i set where byte i of the kWindow bytes at `p` passes `test`, which answers the high bit of
// each passing byte of a word.
template <std::uint64_t (*test)(std::uint64_t)>
std::uint64_t window_bits(const char* p) {
  static_assert(std::endian::native == std::endian::little, "byte 0 of a word is its lowest");
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < kWindow / 8; ++i) {
    std::uint64_t word = 0;
    std::memcpy(&word, p + 8 * i, 8);
    // The high bits gathered into eight, byte 0 lowest.
    bits |= (test(word) * 0x0002040810204081) >> 56 << (8 * i);
  }
  return bits;
}

// The bits below bit `count` (all of them for 64).
std::uint64_t bits_below(unsigned count) { return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1; }

// The least value written without a leading zero, by its count of digits, and how far above it
// a byte value goes.
constexpr std::array<unsigned, 4> kLeastOfDigits{0, 0, 10, 100};
constexpr std::array<unsigned, 4> kByteSpanOfDigits{0, 9, 89, 155};

// As `scan_byte_run_bytewise`, appending the values to `out`.
const char* scan_byte_run(const char* p, const char* end, std::vector<std::uint8_t>& out) {
  // A value that starts in a window ends in it: its comma is among the first 60 bytes.
  constexpr unsigned kStarts = kWindow - 4;
  while (static_cast<std::size_t>(end - p) >= kWindow && *p == ',') {
    // Written in place: values gathered elsewhere and copied would be read back before their
    // single-byte stores have landed.
    const std::size_t size = out.size();
    out.resize(size + kStarts / 2);
    std::uint8_t* values = out.data() + size;
    std::size_t count = 0;
    // Every byte that is not a digit ends a value; the first one is the comma at `p`. A comma
    // among the first 60 bytes starts the next value here.
    std::uint64_t stops = ~window_bits<digit_bytes>(p);
    const std::uint64_t next_starts = window_bits<comma_bytes>(p) & bits_below(kStarts);
    unsigned start = 0;
    unsigned stop = 0;
    for (;;) {
      stops &= stops - 1;
      stop = static_cast<unsigned>(std::countr_zero(stops));
      const unsigned digits = stop - start - 1;
      if (digits - 1 >= 3) break;
      // The digits right-aligned in the low three bytes; subtracting '0' from every byte borrows
      // only above them.
      std::uint32_t text = 0;
      std::memcpy(&text, p + start + 1, 4);
      const std::uint32_t number = (text - kEachByte32 * '0') << (8 * (3 - digits)) & 0xFFFFFF;
      const unsigned value = (number & 0xFF) * 100 + (number >> 8 & 0xFF) * 10 + (number >> 16);
      // One digit, or no leading zero; at most 255.
      if (value - kLeastOfDigits[digits] > kByteSpanOfDigits[digits]) break;
      values[count] = static_cast<std::uint8_t>(value);
      if ((next_starts >> stop & 1) == 0) {
        // The run ends here, or goes on in the next window, or the value is not followed by ','
        // or ']' and is refused.
        if (p[stop] == ',' || p[stop] == ']') {
          ++count;
          start = stop;
        }
        break;
      }
      ++count;
      start = stop;
    }
    out.resize(size + count);
    // `start` is the ',' or ']' after the last value taken, or the ',' before the value refused;
    // past the first 60 bytes the run may go on.
    if (start < kStarts) return p + start;
    p += start;
  }
  return scan_byte_run_bytewise(p, end, [&out](std::uint8_t value) { out.push_back(value); });
}

// Sixteen text bytes as one vector of the compiler's, whose operations act on each byte (plain
// code for any target), and a comparison's answer: all ones in each byte that passed.
using Chunk = unsigned char __attribute__((vector_size(16)));
using ChunkTest = signed char __attribute__((vector_size(16)));

Chunk chunk_at(const char* p) {
  Chunk chunk;
  std::memcpy(&chunk, p, sizeof chunk);
  return chunk;
}

// Where the last comma of the kWindow bytes at `p` stands when every byte there is a digit or a
// comma, every comma is followed by a digit without a leading zero (the two bytes after the window
// count), and that comma is not the first byte; else 0. `p` has kWindow + 2 bytes.
unsigned last_comma_of_plain_window(const char* p) {
  ChunkTest bad{};
  std::array<ChunkTest, kWindow / 16> commas{};
  for (std::size_t i = 0; i < commas.size(); ++i) {
    const Chunk here = chunk_at(p + 16 * i);
    const Chunk next = chunk_at(p + 16 * i + 1);
    const Chunk after = chunk_at(p + 16 * i + 2);
    const ChunkTest comma = here == ',';
    const ChunkTest next_digit = static_cast<Chunk>(next - '0') < 10;
    bad |= ~(comma | (static_cast<Chunk>(here - '0') < 10)) | (comma & ~next_digit) |
           (comma & (next == '0') & (static_cast<Chunk>(after - '0') < 10));
    commas[i] = comma;
  }
  std::array<std::uint64_t, 2> halves{};
  std::memcpy(halves.data(), &bad, sizeof bad);
  if ((halves[0] | halves[1]) != 0) return 0;
  for (std::size_t i = commas.size(); i-- > 0;) {
    std::memcpy(halves.data(), &commas[i], sizeof commas[i]);
    for (std::size_t half = 2; half-- > 0;) {
      if (halves[half] != 0) {
        return static_cast<unsigned>(16 * i + 8 * half + (63 - std::countl_zero(halves[half])) / 8);
      }
    }
  }
  return 0;
}

// What a syntax check needs of the same run: from `p` (a ','), each ',' with the integer after it
// is passed over while that integer has no leading zero and is followed by ',' or ']' within the
// same window (so it has fewer than 64 digits, too few to be out of range). Answers where the run
// stops, as `scan_byte_run` does.
const char* skip_integer_run(const char* p, const char* end) {
  while (static_cast<std::size_t>(end - p) >= kWindow && *p == ',') {
    if (static_cast<std::size_t>(end - p) >= kWindow + 2) {
      // The common window holds nothing but such values and the start of the next one: then
      // only its last comma is needed, which sixteen bytes at a time find faster.
      const unsigned last = last_comma_of_plain_window(p);
      if (last != 0) {
        p += last;
        continue;
      }
    }
    const std::uint64_t comma = window_bits<comma_bytes>(p);
    const std::uint64_t digit = window_bits<digit_bytes>(p);
    const std::uint64_t zero = window_bits<zero_digit_bytes>(p);
    const auto region = static_cast<unsigned>(std::countr_zero(~(comma | digit)));
    // A comma without a digit after it (",," ",]" or the window's end), a leading zero.
    const std::uint64_t bad = (comma & ~(digit >> 1)) | (comma & zero >> 1 & digit >> 2);
    const unsigned cut = std::min(region, static_cast<unsigned>(std::countr_zero(bad)));
    if (cut == region && region < kWindow && p[region] == ']') return p + region;
    // The last comma at or before the cut ends the values taken; byte 0 is one.
    const std::uint64_t taken = comma & bits_below(cut + 1);
    const auto last = static_cast<unsigned>(63 - std::countl_zero(taken));
    if (cut < kWindow || last == 0) return p + last;
    p += last;
  }
  return scan_byte_run_bytewise(p, end, [](std::uint8_t) {});
}

// Shortest round-trip form. `plus_exponent` gives the written form ("1e+16"); without it the
// exponent carries only a minus sign, as the error texts show floats ("1e16").
void format_f64(std::string& out, double value, bool plus_exponent) {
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
  std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);
  const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  const std::string_view d(digits, static_cast<std::size_t>(length));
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

std::string found_unsigned(std::uint64_t u) { return "integer `" + std::to_string(u) + "`"; }
std::string found_signed(std::int64_t i) { return "integer `" + std::to_string(i) + "`"; }
std::string found_float(double d) {
  std::string s = "floating point `";
  format_f64(s, d, false);
  s += '`';
  return s;
}
std::string found_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string found_string(std::string_view text) { return "string " + quoted_literal(text); }

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  std::string s = "invalid type: ";
  s += found;
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  std::string s = "invalid value: ";
  s += found;
  s += ", expected ";
  s += expected;
  return s;
}

// The command-path integer reader of one width.
template <class T>
Result<T> value_unsigned(const Value& value, std::string_view name) {
  if (const auto* u = value.get_if<std::uint64_t>()) {
    if (*u > std::numeric_limits<T>::max()) return std::unexpected(invalid_value_text(found_unsigned(*u), name));
    return static_cast<T>(*u);
  }
  if (const auto* i = value.get_if<std::int64_t>()) {
    return std::unexpected(invalid_value_text(found_signed(*i), name));
  }
  return std::unexpected(invalid_type_text(describe_found(value), name));
}

}  // namespace

// ---- Value ------------------------------------------------------------------------------------

const Value* Value::find(std::string_view key) const {
  const Object* object = get_if<Object>();
  if (object == nullptr) return nullptr;
  for (const auto& [k, v] : *object) {
    if (k == key) return &v;
  }
  return nullptr;
}

Object make_object(std::vector<std::pair<std::string, Value>> members) {
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Object object;
  object.reserve(members.size());
  for (auto& member : members) {
    if (!object.empty() && object.back().first == member.first) {
      object.back().second = std::move(member.second);
    } else {
      object.push_back(std::move(member));
    }
  }
  return object;
}

Result<Value> parse_value(std::string_view text) {
  DocumentReader reader(text);
  WREN_TRY(auto value, reader.read_value());
  WREN_TRY(reader.finish());
  return value;
}

// ---- writing ----------------------------------------------------------------------------------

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

void write_value(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          write_bool(out, v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          write_u64(out, v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          write_f64(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          write_string(out, v);
        } else if constexpr (std::is_same_v<T, Array>) {
          out += '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i != 0) out += ',';
            write_value(out, v[i]);
          }
          out += ']';
        } else {
          out += '{';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i != 0) out += ',';
            write_string(out, v[i].first);
            out += ':';
            write_value(out, v[i].second);
          }
          out += '}';
        }
      },
      value.data());
}

// ---- command-path value readers -------------------------------------------------------------

std::string describe_found(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          return found_bool(v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return found_unsigned(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return found_signed(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return found_float(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return found_string(v);
        } else if constexpr (std::is_same_v<T, Array>) {
          return "sequence";
        } else {
          return "map";
        }
      },
      value.data());
}

Result<std::string> read_string(const Value& value) {
  if (const auto* s = value.get_if<std::string>()) return *s;
  return std::unexpected(invalid_type_text(describe_found(value), "a string"));
}

Result<std::string> read_path_string(const Value& value) {
  if (const auto* s = value.get_if<std::string>()) return *s;
  return std::unexpected(invalid_type_text(describe_found(value), "path string"));
}

Result<std::uint8_t> read_u8(const Value& value) {
  return value_unsigned<std::uint8_t>(value, "u8");
}

Result<std::uint32_t> read_u32(const Value& value) {
  return value_unsigned<std::uint32_t>(value, "u32");
}

Result<std::uint64_t> read_u64(const Value& value) {
  return value_unsigned<std::uint64_t>(value, "u64");
}

Result<double> read_f64(const Value& value) {
  if (const auto* d = value.get_if<double>()) return *d;
  if (const auto* u = value.get_if<std::uint64_t>()) return static_cast<double>(*u);
  if (const auto* i = value.get_if<std::int64_t>()) return static_cast<double>(*i);
  return std::unexpected(invalid_type_text(describe_found(value), "f64"));
}

Result<std::vector<std::uint8_t>> read_bytes(const Value& value) {
  const Array* array = value.get_if<Array>();
  if (array == nullptr) return std::unexpected(invalid_type_text(describe_found(value), "a sequence"));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(array->size());
  for (const Value& element : *array) {
    WREN_TRY(auto b, read_u8(element));
    bytes.push_back(b);
  }
  return bytes;
}

// ---- command path, read straight from the text ------------------------------------------------

std::expected<void, std::string> check_value(std::string_view text) {
  DocumentReader reader(text);
  if (auto value = reader.skip_value(); !value) return value;
  return reader.finish();
}

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_json_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_json_space(text.back())) text.remove_suffix(1);
  return text;
}

TextValue::Kind kind_of(std::string_view text) {
  switch (text.empty() ? '\0' : text.front()) {
    case 'n': return TextValue::Kind::null;
    case 't':
    case 'f': return TextValue::Kind::boolean;
    case '"': return TextValue::Kind::string;
    case '[': return TextValue::Kind::array;
    case '{': return TextValue::Kind::object;
    default: return TextValue::Kind::number;
  }
}

}  // namespace

TextValue::TextValue(std::string_view text) : text_(trimmed(text)), kind_(kind_of(text_)) {}

Value TextValue::shallow() const {
  switch (kind_) {
    case Kind::array: return Value(Array{});
    case Kind::object: return Value(Object{});
    default: break;
  }
  auto value = parse_value(text_);  // a checked scalar: cannot fail
  return value ? std::move(*value) : Value();
}

namespace {

// Scanning inside a text that has been checked: no syntax can be wrong, so values are skipped by
// their brackets and quotes alone.

std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_json_space(text[pos])) ++pos;
  return pos;
}

// From an opening quote to just past the closing one.
std::size_t skip_checked_string(std::string_view text, std::size_t pos) {
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '\\') {
      ++pos;
    } else if (text[pos] == '"') {
      return pos + 1;
    }
  }
  return pos;
}

// From the first byte of a value to just past it.
std::size_t skip_checked_value(std::string_view text, std::size_t pos) {
  const char first = text[pos];
  if (first == '"') return skip_checked_string(text, pos);
  if (first != '[' && first != '{') {
    while (pos < text.size() && !is_json_space(text[pos]) && text[pos] != ',' && text[pos] != ']' && text[pos] != '}') {
      ++pos;
    }
    return pos;
  }
  std::size_t depth = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      pos = skip_checked_string(text, pos);
      continue;
    }
    ++pos;
    if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      break;
    }
  }
  return pos;
}

// The members or elements of a checked container `text`: each key's text (with its quotes; empty
// for an array) and value's text in turn to `visit`, answering whether to go on.
template <class Visit>
void scan_checked(std::string_view text, bool object, Visit visit) {
  std::size_t pos = skip_space(text, 1);
  while (pos < text.size() && text[pos] != ']' && text[pos] != '}') {
    std::string_view key;
    if (object) {
      const std::size_t key_end = skip_checked_string(text, pos);
      key = text.substr(pos, key_end - pos);
      pos = skip_space(text, skip_space(text, key_end) + 1);  // past the colon
    }
    const std::size_t end = skip_checked_value(text, pos);
    if (!visit(key, text.substr(pos, end - pos))) return;
    pos = skip_space(text, end);
    if (pos < text.size() && text[pos] == ',') pos = skip_space(text, pos + 1);
  }
}

}  // namespace

void TextValue::scan_elements(bool (*visit)(void* context, std::string_view element), void* context) const {
  if (kind_ != Kind::array) return;
  scan_checked(text_, false, [&](std::string_view, std::string_view element) { return visit(context, element); });
}

std::vector<TextValue> TextValue::elements() const {
  std::vector<TextValue> found;
  for_each_element([&found](TextValue element) {
    found.push_back(element);
    return true;
  });
  return found;
}

namespace {

// The tree's order of an object's members: sorted by key bytes, the last of a repeated key kept.
void sort_members(std::vector<std::pair<std::string, TextValue>>& found) {
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto last_of_each = [&found] {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (i + 1 < found.size() && found[i + 1].first == found[i].first) continue;
      if (kept != i) found[kept] = std::move(found[i]);
      ++kept;
    }
    return kept;
  };
  found.resize(last_of_each(), {std::string(), TextValue(std::string_view())});
}

}  // namespace

std::vector<std::pair<std::string, TextValue>> TextValue::members() const {
  std::vector<std::pair<std::string, TextValue>> found;
  if (kind_ != Kind::object) return found;
  scan_checked(text_, true, [&found](std::string_view key, std::string_view value) {
    std::string name;
    if (key.find('\\') == std::string_view::npos) {
      name = key.substr(1, key.size() - 2);
    } else if (auto decoded = parse_value(key); decoded && decoded->get_if<std::string>()) {
      name = std::move(*decoded->get_if<std::string>());
    }
    found.emplace_back(std::move(name), TextValue(value));
    return true;
  });
  sort_members(found);
  return found;
}

std::expected<std::vector<std::pair<std::string, TextValue>>, std::string> check_members(std::string_view text) {
  DocumentReader reader(text);
  std::vector<std::pair<std::string, TextValue>> members;
  if (auto skipped = reader.skip_value_noting_members(members); !skipped) return std::unexpected(std::move(skipped.error()));
  if (auto finished = reader.finish(); !finished) return std::unexpected(std::move(finished.error()));
  sort_members(members);
  return members;
}

std::string describe_found(const TextValue& value) { return describe_found(value.shallow()); }
std::expected<std::string, std::string> read_string(const TextValue& value) { return read_string(value.shallow()); }
std::expected<std::string, std::string> read_path_string(const TextValue& value) {
  return read_path_string(value.shallow());
}
std::expected<std::uint8_t, std::string> read_u8(const TextValue& value) { return read_u8(value.shallow()); }
std::expected<std::uint32_t, std::string> read_u32(const TextValue& value) { return read_u32(value.shallow()); }
std::expected<std::uint64_t, std::string> read_u64(const TextValue& value) { return read_u64(value.shallow()); }
std::expected<double, std::string> read_f64(const TextValue& value) { return read_f64(value.shallow()); }

std::expected<std::vector<std::uint8_t>, std::string> read_bytes_capped(const TextValue& value, std::size_t keep) {
  if (value.kind() != TextValue::Kind::array) return read_bytes(value.shallow());
  const std::string_view text = value.text();
  std::vector<std::uint8_t> bytes;
  std::size_t pos = skip_space(text, 1);
  while (pos < text.size() && text[pos] != ']') {
    // Up to three plain digits (the bulk of a payload) are read here; anything else as a value.
    const std::size_t start = pos;
    unsigned byte = 0;
    while (pos < text.size() && pos - start < 4 && is_digit(static_cast<unsigned char>(text[pos]))) {
      byte = byte * 10 + static_cast<unsigned>(text[pos++] - '0');
    }
    const bool plain = pos > start && pos - start < 4 && byte < 256 &&
                       (pos == text.size() || text[pos] == ',' || text[pos] == ']' || is_json_space(text[pos]));
    if (!plain) {
      pos = skip_checked_value(text, start);
      auto read = read_u8(TextValue(text.substr(start, pos - start)));
      if (!read) return std::unexpected(std::move(read.error()));
      byte = *read;
    }
    if (bytes.size() < keep) bytes.push_back(static_cast<std::uint8_t>(byte));
    pos = skip_space(text, pos);
    if (pos < text.size() && text[pos] == ',') pos = skip_space(text, pos + 1);
  }
  return bytes;
}

std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const TextValue& value) {
  return read_bytes_capped(value, std::numeric_limits<std::size_t>::max());
}

// ---- document path ----------------------------------------------------------------------------

struct DocumentReader::Number {
  enum class Kind : std::uint8_t { non_negative, negative, floating };
  Kind kind = Kind::non_negative;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0.0;

  [[nodiscard]] std::string describe() const {
    switch (kind) {
      case Kind::non_negative: return found_unsigned(u);
      case Kind::negative: return found_signed(i);
      case Kind::floating: break;
    }
    return found_float(d);
  }
};

void DocumentReader::skip_byte_run() {
  const char* data = text_.data();
  pos_ = static_cast<std::size_t>(scan_byte_run(data + pos_, data + text_.size(), bytes_) - data);
}

void DocumentReader::skip_integer_run() {
  const char* data = text_.data();
  pos_ = static_cast<std::size_t>(json::skip_integer_run(data + pos_, data + text_.size()) - data);
}

std::string DocumentReader::error_at(std::size_t offset, std::string_view text) const {
  const std::string_view before = text_.substr(0, offset);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  std::string s(text);
  s += " at line ";
  s += std::to_string(line);
  s += " column ";
  s += std::to_string(offset - line_start);
  return s;
}

// An error at the byte about to be read (or at the end of the text).
std::string DocumentReader::peek_error(std::string_view text) const {
  return error_at(std::min(pos_ + 1, text_.size()), text);
}

std::string DocumentReader::error_here(std::string_view text) const { return error_at(pos_, text); }

void DocumentReader::skip_whitespace() {
  while (pos_ < text_.size() && is_whitespace(peek_byte())) ++pos_;
}

Result<void> DocumentReader::enter() {
  if (depth_ == kMaxDepth) return std::unexpected(peek_error(kRecursionLimit));
  ++depth_;
  ++pos_;
  return {};
}

// The rest of null, true or false after its first byte.
Result<void> DocumentReader::expect_ident(std::string_view rest) {
  ++pos_;
  for (char c : rest) {
    if (at_end()) return std::unexpected(consumed_error(kEofValue));
    if (text_[pos_++] != c) return std::unexpected(consumed_error(kExpectedIdent));
  }
  return {};
}

// After the opening quote: the string's text up to and including its closing quote, decoded
// into `out` when given.
Result<void> DocumentReader::scan_string(std::string* out) {
  const char* data = text_.data();
  const std::size_t size = text_.size();
  for (;;) {
    const std::size_t start = pos_;
    bool high = false;
    while (pos_ < size) {
      unsigned char c = static_cast<unsigned char>(data[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      high |= c >= 0x80;
      ++pos_;
    }
    if (pos_ == size) return std::unexpected(consumed_error(kEofString));
    const unsigned char stop = peek_byte();
    ++pos_;
    if (stop < 0x20) return std::unexpected(consumed_error(kControlCharacter));
    if (high && !is_valid_utf8(std::string_view(data + start, pos_ - 1 - start))) {
      return std::unexpected(consumed_error(kInvalidCodePoint));
    }
    if (out != nullptr) out->append(data + start, pos_ - 1 - start);
    if (stop == '"') return {};
    WREN_TRY(scan_escape(out));
  }
}

// After a backslash inside a string.
Result<void> DocumentReader::scan_escape(std::string* out) {
  if (at_end()) return std::unexpected(consumed_error(kEofString));
  const char c = text_[pos_++];
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return std::unexpected(consumed_error(kInvalidEscape));
  }
  if (plain != 0) {
    if (out != nullptr) *out += plain;
    return {};
  }
  auto hex4 = [this]() -> Result<std::uint32_t> {
    if (text_.size() - pos_ < 4) {
      pos_ = text_.size();
      return std::unexpected(consumed_error(kEofString));
    }
    std::uint32_t n = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      int h = hex_digit_value(static_cast<unsigned char>(text_[pos_ + static_cast<std::size_t>(k)]));
      ok &= h >= 0;
      n = n << 4 | static_cast<std::uint32_t>(h & 0xF);
    }
    pos_ += 4;
    if (!ok) return std::unexpected(consumed_error(kInvalidEscape));
    return n;
  };
  WREN_TRY(auto n, hex4());
  std::uint32_t cp = n;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(consumed_error(kLoneSurrogate));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (char expected : {'\\', 'u'}) {
      if (at_end()) return std::unexpected(consumed_error(kEofString));
      if (text_[pos_++] != expected) return std::unexpected(consumed_error(kUnexpectedEndOfHexEscape));
    }
    WREN_TRY(auto n2, hex4());
    if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(consumed_error(kLoneSurrogate));
    cp = (((cp - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  }
  if (out != nullptr) append_utf8(*out, cp);
  return {};
}

// At a '-' or a digit.
Result<DocumentReader::Number> DocumentReader::scan_number() {
  const std::size_t start = pos_;
  const bool negative = peek_byte() == '-';
  if (negative) ++pos_;
  if (at_end()) return std::unexpected(consumed_error(kEofValue));
  const unsigned char first = static_cast<unsigned char>(text_[pos_++]);
  std::uint64_t significand = 0;
  bool overflow = false;
  // Decimal exponent of the first significant digit's place, to tell an overflow from an
  // underflow when the float conversion reports a range error.
  std::int64_t magnitude = 0;
  bool significant = false;
  if (first == '0') {
    if (!at_end() && is_digit(peek_byte())) return std::unexpected(peek_error(kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    significand = first - '0';
    significant = true;
    magnitude = 1;
    while (!at_end() && is_digit(peek_byte())) {
      const unsigned digit = peek_byte() - '0';
      if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++magnitude;
      ++pos_;
    }
  } else {
    return std::unexpected(consumed_error(kInvalidNumber));
  }
  bool floating = overflow;
  if (!at_end() && peek_byte() == '.') {
    floating = true;
    ++pos_;
    const std::size_t digits = pos_;
    while (!at_end() && is_digit(peek_byte())) {
      if (!significant) {
        if (peek_byte() != '0') {
          significant = true;
        } else {
          --magnitude;
        }
      }
      ++pos_;
    }
    if (pos_ == digits) return std::unexpected(peek_error(at_end() ? kEofValue : kInvalidNumber));
  }
  if (!at_end() && (peek_byte() == 'e' || peek_byte() == 'E')) {
    floating = true;
    ++pos_;
    bool exponent_negative = false;
    if (!at_end() && (peek_byte() == '+' || peek_byte() == '-')) exponent_negative = text_[pos_++] == '-';
    if (at_end()) return std::unexpected(consumed_error(kEofValue));
    if (!is_digit(peek_byte())) {
      ++pos_;
      return std::unexpected(consumed_error(kInvalidNumber));
    }
    std::int64_t exponent = 0;
    while (!at_end() && is_digit(peek_byte())) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (peek_byte() - '0');
      ++pos_;
    }
    magnitude += exponent_negative ? -exponent : exponent;
  }
  Number number;
  if (!floating) {
    if (!negative) {
      number.u = significand;
      return number;
    }
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      number.kind = Number::Kind::negative;
      number.i = static_cast<std::int64_t>(0 - significand);
      return number;
    }
    // -0 and integers below the signed range are floats.
  }
  number.kind = Number::Kind::floating;
  const char* begin = text_.data() + start;
  auto [ptr, ec] = std::from_chars(begin, text_.data() + pos_, number.d);
  (void)ptr;
  if (ec == std::errc::result_out_of_range || std::isinf(number.d)) {
    if (significant && magnitude > 0) return std::unexpected(consumed_error(kNumberOutOfRange));
    number.d = negative ? -0.0 : 0.0;
  }
  return number;
}

// The "invalid type" error for the value at the current place, which is read (and checked) to be
// named; its own syntax errors come first.
std::string DocumentReader::invalid_type(std::string_view expected) {
  skip_whitespace();
  if (at_end()) return peek_error(kEofValue);
  std::string found;
  switch (peek_byte()) {
    case 'n':
      if (auto r = expect_ident("ull"); !r) return std::move(r.error());
      found = "null";
      break;
    case 't':
      if (auto r = expect_ident("rue"); !r) return std::move(r.error());
      found = found_bool(true);
      break;
    case 'f':
      if (auto r = expect_ident("alse"); !r) return std::move(r.error());
      found = found_bool(false);
      break;
    case '"': {
      ++pos_;
      std::string text;
      if (auto r = scan_string(&text); !r) return std::move(r.error());
      found = found_string(text);
      break;
    }
    case '[':
      ++pos_;
      found = "sequence";
      break;
    case '{':
      ++pos_;
      found = "map";
      break;
    default:
      if (peek_byte() == '-' || is_digit(peek_byte())) {
        auto n = scan_number();
        if (!n) return std::move(n.error());
        found = n->describe();
        break;
      }
      return peek_error(kExpectedValue);
  }
  return consumed_error(invalid_type_text(found, expected));
}

template <class T>
Result<T> DocumentReader::read_unsigned(std::uint64_t max, std::string_view name) {
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(kEofValue));
  const unsigned char c = peek_byte();
  // The common case of a short plain integer, read without the general number scanner.
  if (c >= '1' && c <= '9') {
    std::size_t p = pos_ + 1;
    std::uint32_t v = c - '0';
    while (p < text_.size() && p - pos_ < 9 && is_digit(static_cast<unsigned char>(text_[p]))) {
      v = v * 10 + (static_cast<unsigned char>(text_[p]) - '0');
      ++p;
    }
    if (p == text_.size() || !(is_digit(static_cast<unsigned char>(text_[p])) || text_[p] == '.' || text_[p] == 'e' || text_[p] == 'E')) {
      pos_ = p;
      if (v > max) return std::unexpected(consumed_error(invalid_value_text(found_unsigned(v), name)));
      return static_cast<T>(v);
    }
  }
  if (c != '-' && !is_digit(c)) return std::unexpected(invalid_type(name));
  WREN_TRY(auto n, scan_number());
  switch (n.kind) {
    case Number::Kind::non_negative:
      if (n.u > max) return std::unexpected(consumed_error(invalid_value_text(n.describe(), name)));
      return static_cast<T>(n.u);
    case Number::Kind::negative: return std::unexpected(consumed_error(invalid_value_text(n.describe(), name)));
    case Number::Kind::floating: break;
  }
  return std::unexpected(consumed_error(invalid_type_text(n.describe(), name)));
}

Result<std::uint8_t> DocumentReader::read_u8() {
  return read_unsigned<std::uint8_t>(std::numeric_limits<std::uint8_t>::max(), "u8");
}

Result<std::uint32_t> DocumentReader::read_u32() {
  return read_unsigned<std::uint32_t>(std::numeric_limits<std::uint32_t>::max(), "u32");
}

Result<std::uint64_t> DocumentReader::read_u64() {
  return read_unsigned<std::uint64_t>(std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<double> DocumentReader::read_f64() {
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(kEofValue));
  if (peek_byte() != '-' && !is_digit(peek_byte())) return std::unexpected(invalid_type("f64"));
  WREN_TRY(auto n, scan_number());
  switch (n.kind) {
    case Number::Kind::non_negative: return static_cast<double>(n.u);
    case Number::Kind::negative: return static_cast<double>(n.i);
    case Number::Kind::floating: break;
  }
  return n.d;
}

Result<bool> DocumentReader::read_bool() {
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(kEofValue));
  switch (peek_byte()) {
    case 't': WREN_TRY(expect_ident("rue")); return true;
    case 'f': WREN_TRY(expect_ident("alse")); return false;
    default: return std::unexpected(invalid_type("a boolean"));
  }
}

Result<void> DocumentReader::read_unit() {
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(kEofValue));
  if (peek_byte() != 'n') return std::unexpected(invalid_type("unit"));
  return expect_ident("ull");
}

Result<std::optional<std::uint32_t>> DocumentReader::read_optional_u32() {
  skip_whitespace();
  if (!at_end() && peek_byte() == 'n') {
    WREN_TRY(expect_ident("ull"));
    return std::nullopt;
  }
  WREN_TRY(auto v, read_u32());
  return v;
}

Result<std::optional<std::uint64_t>> DocumentReader::read_optional_u64() {
  skip_whitespace();
  if (!at_end() && peek_byte() == 'n') {
    WREN_TRY(expect_ident("ull"));
    return std::nullopt;
  }
  WREN_TRY(auto v, read_u64());
  return v;
}

Result<std::string> DocumentReader::read_string() {
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(kEofValue));
  if (peek_byte() != '"') return std::unexpected(invalid_type("a string"));
  ++pos_;
  std::string text;
  WREN_TRY(scan_string(&text));
  return text;
}

Result<std::string> DocumentReader::read_path_string() {
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(kEofValue));
  if (peek_byte() != '"') return std::unexpected(invalid_type("path string"));
  return read_string();
}

Result<void> DocumentReader::read_bytes(std::vector<std::uint8_t>& out) {
  WREN_TRY(read_byte_array());
  out.assign(bytes_.begin(), bytes_.end());
  return {};
}

Result<void> DocumentReader::read_bytes(Payload& out) {
  WREN_TRY(read_byte_array());
  out = Payload(bytes_);
  return {};
}

Result<void> DocumentReader::read_byte_array() {
  WREN_TRY(begin_sequence());
  // Gathered in a buffer kept across calls, then copied once at the payload's size.
  bytes_.clear();
  Members state;
  for (;;) {
    WREN_TRY(auto more, next_element(state));
    if (!more) break;
    WREN_TRY(auto b, read_u8());
    bytes_.push_back(b);
    skip_byte_run();
  }
  return end_array();
}

Result<DocumentReader::Shape> DocumentReader::begin_record(std::string_view expected) {
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(kEofValue));
  const unsigned char c = peek_byte();
  if (c != '{' && c != '[') return std::unexpected(invalid_type(expected));
  WREN_TRY(enter());
  return c == '{' ? Shape::object : Shape::array;
}

Result<void> DocumentReader::begin_sequence() {
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(kEofValue));
  if (peek_byte() != '[') return std::unexpected(invalid_type("a sequence"));
  return enter();
}

Result<DocumentReader::Variant> DocumentReader::begin_variant(std::string_view expected) {
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(kEofValue));
  if (peek_byte() == '"') {
    WREN_TRY(auto name, read_string());
    return Variant{std::move(name), false};
  }
  if (peek_byte() != '{') return std::unexpected(invalid_type(expected));
  WREN_TRY(enter());
  Members state;
  WREN_TRY(auto key, next_key(state));
  if (!key) return std::unexpected(peek_error(kSingleKeyMap));
  Variant variant{std::string(*key), true};
  WREN_TRY(colon());
  return variant;
}

Result<void> DocumentReader::end_variant() {
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(kEofObject));
  if (peek_byte() != '}') return std::unexpected(peek_error(kSingleKeyMap));
  ++pos_;
  --depth_;
  return {};
}

Result<std::optional<std::string_view>> DocumentReader::next_key(Members& state) {
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(kEofObject));
  unsigned char c = peek_byte();
  if (c == '}') return std::nullopt;
  if (state.first) {
    state.first = false;
  } else {
    if (c != ',') return std::unexpected(peek_error(kExpectedObjectCommaOrEnd));
    ++pos_;
    skip_whitespace();
    if (at_end()) return std::unexpected(peek_error(kEofValue));
    c = peek_byte();
    if (c == '}') return std::unexpected(peek_error(kTrailingComma));
  }
  if (c != '"') return std::unexpected(peek_error(kKeyMustBeString));
  ++pos_;
  // A key without escapes is viewed in place.
  const std::size_t start = pos_;
  const std::size_t quote = text_.find('"', start);
  if (quote != std::string_view::npos) {
    const std::string_view run = text_.substr(start, quote - start);
    bool plain = true;
    bool high = false;
    for (char ch : run) {
      const auto u = static_cast<unsigned char>(ch);
      plain &= u >= 0x20 && u != '\\';
      high |= u >= 0x80;
    }
    if (plain && (!high || is_valid_utf8(run))) {
      pos_ = quote + 1;
      return run;
    }
  }
  scratch_.clear();
  WREN_TRY(scan_string(&scratch_));
  return std::string_view(scratch_);
}

Result<void> DocumentReader::colon() {
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(kEofObject));
  if (peek_byte() != ':') return std::unexpected(peek_error(kExpectedColon));
  ++pos_;
  return {};
}

Result<void> DocumentReader::end_object() {
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(kEofObject));
  switch (peek_byte()) {
    case '}':
      ++pos_;
      --depth_;
      return {};
    case ',': return std::unexpected(peek_error(kTrailingComma));
    default: return std::unexpected(peek_error(kTrailingCharacters));
  }
}

Result<bool> DocumentReader::next_element(Members& state) {
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(kEofList));
  unsigned char c = peek_byte();
  if (c == ']') return false;
  if (state.first) {
    state.first = false;
    return true;
  }
  if (c != ',') return std::unexpected(peek_error(kExpectedListCommaOrEnd));
  ++pos_;
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(kEofValue));
  if (peek_byte() == ']') return std::unexpected(peek_error(kTrailingComma));
  return true;
}

Result<void> DocumentReader::end_array() {
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(kEofList));
  switch (peek_byte()) {
    case ']':
      ++pos_;
      --depth_;
      return {};
    case ',':
      ++pos_;
      skip_whitespace();
      return std::unexpected(peek_error(!at_end() && peek_byte() == ']' ? kTrailingComma : kTrailingCharacters));
    default: return std::unexpected(peek_error(kTrailingCharacters));
  }
}

Result<void> DocumentReader::finish() {
  skip_whitespace();
  if (!at_end()) return std::unexpected(peek_error(kTrailingCharacters));
  return {};
}

Result<Value> DocumentReader::read_value() {
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(kEofValue));
  switch (peek_byte()) {
    case 'n':
      WREN_TRY(expect_ident("ull"));
      return Value(nullptr);
    case 't':
      WREN_TRY(expect_ident("rue"));
      return Value(true);
    case 'f':
      WREN_TRY(expect_ident("alse"));
      return Value(false);
    case '"': {
      ++pos_;
      std::string text;
      WREN_TRY(scan_string(&text));
      return Value(std::move(text));
    }
    case '[': {
      WREN_TRY(enter());
      const std::size_t first = elements_.size();
      Members state;
      for (;;) {
        WREN_TRY(auto more, next_element(state));
        if (!more) break;
        WREN_TRY(auto element, read_value());
        elements_.push_back(std::move(element));
      }
      WREN_TRY(end_array());
      const auto begin = elements_.begin() + static_cast<std::ptrdiff_t>(first);
      Array array(std::make_move_iterator(begin), std::make_move_iterator(elements_.end()));
      elements_.erase(begin, elements_.end());
      return Value(std::move(array));
    }
    case '{': {
      WREN_TRY(enter());
      const std::size_t first = members_.size();
      Members state;
      for (;;) {
        WREN_TRY(auto key, next_key(state));
        if (!key) break;
        std::string name(*key);
        WREN_TRY(colon());
        WREN_TRY(auto member, read_value());
        members_.emplace_back(std::move(name), std::move(member));
      }
      WREN_TRY(end_object());
      const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(first);
      std::vector<std::pair<std::string, Value>> members(std::make_move_iterator(begin),
                                                         std::make_move_iterator(members_.end()));
      members_.erase(begin, members_.end());
      return Value(make_object(std::move(members)));
    }
    default: break;
  }
  if (peek_byte() == '-' || is_digit(peek_byte())) {
    WREN_TRY(auto n, scan_number());
    switch (n.kind) {
      case Number::Kind::non_negative: return Value(n.u);
      case Number::Kind::negative: return Value(n.i);
      case Number::Kind::floating: break;
    }
    return Value(n.d);
  }
  return std::unexpected(peek_error(kExpectedValue));
}

Result<void> DocumentReader::skip_value() {
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(kEofValue));
  switch (peek_byte()) {
    case 'n': return expect_ident("ull");
    case 't': return expect_ident("rue");
    case 'f': return expect_ident("alse");
    case '"': ++pos_; return scan_string(nullptr);
    case '[': {
      WREN_TRY(enter());
      Members state;
      for (;;) {
        WREN_TRY(auto more, next_element(state));
        if (!more) break;
        WREN_TRY(skip_value());
        skip_integer_run();
      }
      return end_array();
    }
    case '{': return skip_object(nullptr);
    default: break;
  }
  if (peek_byte() == '-' || is_digit(peek_byte())) {
    // A short plain integer (the bulk of a payload) needs no further checks.
    std::size_t end = pos_;
    while (end < text_.size() && end - pos_ < 19 && is_digit(static_cast<unsigned char>(text_[end]))) ++end;
    const bool plain = end > pos_ && (text_[pos_] != '0' || end == pos_ + 1) &&
                       (end == text_.size() || (!is_digit(static_cast<unsigned char>(text_[end])) &&
                                                text_[end] != '.' && text_[end] != 'e' && text_[end] != 'E'));
    if (plain) {
      pos_ = end;
      return {};
    }
    WREN_TRY(scan_number());
    return {};
  }
  return std::unexpected(peek_error(kExpectedValue));
}

Result<void> DocumentReader::skip_value_noting_members(std::vector<std::pair<std::string, TextValue>>& members) {
  skip_whitespace();
  if (at_end() || peek_byte() != '{') return skip_value();
  return skip_object(&members);
}

Result<void> DocumentReader::skip_object(std::vector<std::pair<std::string, TextValue>>* members) {
  WREN_TRY(enter());
  Members state;
  for (;;) {
    WREN_TRY(auto key, next_key(state));
    if (!key) break;
    std::string name;
    if (members != nullptr) name = *key;  // the view ends with the next call
    WREN_TRY(colon());
    skip_whitespace();
    const std::size_t start = pos_;
    WREN_TRY(skip_value());
    if (members != nullptr) members->emplace_back(std::move(name), TextValue(text_.substr(start, pos_ - start)));
  }
  return end_object();
}

}  // namespace wren::json
