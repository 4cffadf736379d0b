/*
 * Reads JSON text in one forward pass that the caller steers: DocumentReader keeps a byte offset
 * pos_ into text_ and a nesting count depth_, and each read_*, begin_* or skip call first skips
 * whitespace and then checks the next byte. Objects, arrays and variants are walked with a begin_*
 * call (which counts depth through enter), then next_key/colon or next_element calls that share a
 * Members state, then a closing end_* call that lowers depth_ again. Scalars go through
 * read_scalar and the string and number scanners, and the json:: conversion functions' errors are
 * tied to the current offset by placed(). Error texts end with a line and column computed by
 * error_at. skip_value consumes a value without converting it, and can note a top-level object's
 * members as raw slices of text_.
 */
#include "base/json_document.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/byte_runs.hpp"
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

// Only the four JSON whitespace bytes count, so form feed or vertical tab ends a whitespace run
// and is then reported as an unexpected byte.
bool is_whitespace(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

void DocumentReader::skip_byte_run() {
  const char* data = text_.data();
  pos_ = static_cast<std::size_t>(wren::scan_byte_run(data + pos_, data + text_.size(), bytes_) - data);
}

void DocumentReader::skip_integer_run() {
  const char* data = text_.data();
  pos_ = static_cast<std::size_t>(wren::skip_integer_run(data + pos_, data + text_.size()) - data);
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
  // Adding one makes the column count the byte about to be read, so with pos_ at the 'd' of
  // "ab\ncd" the error reads column 2; at the end of the text the offset is clamped to the size.
  return error_at(std::min(pos_ + 1, text_.size()), text);
}

std::string DocumentReader::error_here(std::string_view text) const { return error_at(pos_, text); }

void DocumentReader::skip_whitespace() {
  while (pos_ < text_.size() && is_whitespace(peek_byte())) ++pos_;
}

// Shared opening step for arrays and objects: it refuses once depth_ has reached kMaxDepth and
// otherwise counts one level and consumes the bracket; the matching end_array, end_object or
// end_variant lowers depth_ again.
Result<void> DocumentReader::enter() {
  if (depth_ == kMaxDepth) return std::unexpected(peek_error(kRecursionLimit));
  ++depth_;
  ++pos_;
  return {};
}

// The rest of null, true or false after its first byte.
Result<void> DocumentReader::expect_ident(std::string_view rest) {
  // The caller has already matched the first byte, so it is skipped here; pos_ moves past a
  // mismatched byte before the error is built, so the error is placed after that byte.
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
  // Works run by run: each inner scan stops at a quote, a backslash or a control byte, and a run
  // is checked as UTF-8 only when it held a byte of 0x80 or above.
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
    // Reaching the end inside a run means the closing quote is missing.
    if (pos_ == size) return std::unexpected(consumed_error(kEofString));
    const unsigned char stop = peek_byte();
    // The stop byte is consumed before any error is built, so a control-character error is placed
    // after the offending byte.
    ++pos_;
    if (stop < 0x20) return std::unexpected(consumed_error(kControlCharacter));
    if (high && !is_valid_utf8(std::string_view(data + start, pos_ - 1 - start))) {
      return std::unexpected(consumed_error(kInvalidCodePoint));
    }
    // The run is appended without its stop byte, then either the string ends or one escape is
    // decoded and scanning goes on with the next run.
    if (out != nullptr) out->append(data + start, pos_ - 1 - start);
    if (stop == '"') return {};
    WREN_TRY(scan_escape(out));
  }
}

// After a backslash inside a string.
Result<void> DocumentReader::scan_escape(std::string* out) {
  // A backslash that is the last byte of the text is reported as an unfinished string.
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
  // Reads four hex digits; with fewer than four bytes left it moves to the end and reports an
  // unfinished string, and it checks all four digits before flagging any, masking an invalid
  // digit's value so the shift stays defined.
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
  // A low surrogate may only follow a high one, so one on its own is refused.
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
Result<void> DocumentReader::scan_number(Scalar& number) {
  // Scans the number's syntax itself and hands the whole slice, sign included, to std::from_chars
  // only when the value must become a double.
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
  // A leading zero may not be followed by another digit, so "01" is refused while "0", "0.5" and
  // "0e3" pass.
  if (first == '0') {
    if (!at_end() && is_digit(peek_byte())) return std::unexpected(peek_error(kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    significand = first - '0';
    significant = true;
    magnitude = 1;
    while (!at_end() && is_digit(peek_byte())) {
      const unsigned digit = peek_byte() - '0';
      // Once the next digit would push past the uint64 range the significand stops growing, but
      // digits are still counted in magnitude and the number is later read as a double.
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
      // Leading zeros of the fraction move magnitude down while no significant digit has been
      // seen, so "0.001" ends with magnitude -2.
      if (!significant) {
        if (peek_byte() != '0') {
          significant = true;
        } else {
          --magnitude;
        }
      }
      ++pos_;
    }
    // A dot must be followed by at least one digit, so "1." fails, reported as end of value when
    // the text ends right after the dot.
    if (pos_ == digits) return std::unexpected(peek_error(at_end() ? kEofValue : kInvalidNumber));
  }
  if (!at_end() && (peek_byte() == 'e' || peek_byte() == 'E')) {
    floating = true;
    ++pos_;
    bool exponent_negative = false;
    if (!at_end() && (peek_byte() == '+' || peek_byte() == '-')) exponent_negative = text_[pos_++] == '-';
    if (at_end()) return std::unexpected(consumed_error(kEofValue));
    // The offending byte after e, E or the exponent sign is consumed so the error is placed after
    // it.
    if (!is_digit(peek_byte())) {
      ++pos_;
      return std::unexpected(consumed_error(kInvalidNumber));
    }
    std::int64_t exponent = 0;
    while (!at_end() && is_digit(peek_byte())) {
      // Exponent digits stop accumulating once the value reaches a billion, which keeps the sum
      // into magnitude far from int64 overflow while the remaining digits are still consumed.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (peek_byte() - '0');
      ++pos_;
    }
    magnitude += exponent_negative ? -exponent : exponent;
  }
  if (!floating) {
    if (!negative) {
      number.kind = Scalar::Kind::non_negative;
      number.u = significand;
      return {};
    }
    // The bound admits exactly 2^63, so "-9223372036854775808" becomes the smallest int64 through
    // unsigned negation; "-0" and anything lower fall through to a double.
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      number.kind = Scalar::Kind::negative;
      number.i = static_cast<std::int64_t>(0 - significand);
      return {};
    }
    // -0 and integers below the signed range are floats.
  }
  number.kind = Scalar::Kind::floating;
  const char* begin = text_.data() + start;
  auto [ptr, ec] = std::from_chars(begin, text_.data() + pos_, number.d);
  (void)ptr;
  // A range error is an overflow when a significant digit's place is above the units, as in
  // "1e400" (magnitude 401), and is refused; otherwise, as in "1e-400" (magnitude -399), it
  // underflows to a zero keeping the sign.
  if (ec == std::errc::result_out_of_range || std::isinf(number.d)) {
    if (significant && magnitude > 0) return std::unexpected(consumed_error(kNumberOutOfRange));
    number.d = negative ? -0.0 : 0.0;
  }
  return {};
}

// Classifies the next value: null, booleans, strings and numbers are fully consumed, while for an
// array or object only the kind is reported and the bracket is left unread.
Result<Scalar> DocumentReader::read_scalar() {
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(kEofValue));
  Scalar value;
  switch (peek_byte()) {
    // A null leaves the Scalar in its default state, so the returned Scalar stands for null.
    case 'n': WREN_TRY(expect_ident("ull")); return value;
    case 't':
      WREN_TRY(expect_ident("rue"));
      value.kind = Scalar::Kind::boolean;
      value.boolean = true;
      return value;
    case 'f':
      WREN_TRY(expect_ident("alse"));
      value.kind = Scalar::Kind::boolean;
      return value;
    case '"':
      ++pos_;
      value.kind = Scalar::Kind::string;
      WREN_TRY(scan_string(&value.text));
      return value;
    case '[': value.kind = Scalar::Kind::array; return value;
    case '{': value.kind = Scalar::Kind::object; return value;
    default: break;
  }
  if (peek_byte() != '-' && !is_digit(peek_byte())) return std::unexpected(peek_error(kExpectedValue));
  WREN_TRY(scan_number(value));
  return value;
}

// Consumes the bracket of an array or object too, so an error built after it is placed after the
// whole token, as it is after a scalar's last byte.
Result<Scalar> DocumentReader::read_found() {
  WREN_TRY(auto found, read_scalar());
  if (found.kind == Scalar::Kind::array || found.kind == Scalar::Kind::object) ++pos_;
  return found;
}

template <class T>
Result<T> DocumentReader::placed(Result<T> read) const {
  if (!read) return std::unexpected(consumed_error(read.error()));
  return read;
}

// Describes the value actually found for a type-mismatch error; if that value cannot even be read,
// its syntax error is returned instead.
std::string DocumentReader::invalid_type(std::string_view expected) {
  auto found = read_found();
  if (!found) return std::move(found.error());
  return consumed_error(invalid_type_text(describe_found(*found), expected));
}

template <class T>
Result<T> DocumentReader::read_unsigned(std::string_view name) {
  constexpr std::uint64_t max = std::numeric_limits<T>::max();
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
      // A fast-path value above the target type's maximum, such as 300 for u8, becomes an
      // invalid-value error naming the type.
      if (v <= max) return static_cast<T>(v);
      Scalar found;
      found.kind = Scalar::Kind::non_negative;
      found.u = v;
      return std::unexpected(consumed_error(invalid_value_text(describe_found(found), name)));
    }
  }
  WREN_TRY(auto found, read_found());
  WREN_TRY(auto value, placed(json::read_unsigned(found, max, name)));
  return static_cast<T>(value);
}

Result<std::uint8_t> DocumentReader::read_u8() { return read_unsigned<std::uint8_t>("u8"); }

Result<std::uint32_t> DocumentReader::read_u32() { return read_unsigned<std::uint32_t>("u32"); }

Result<std::uint64_t> DocumentReader::read_u64() { return read_unsigned<std::uint64_t>("u64"); }

Result<double> DocumentReader::read_f64() {
  WREN_TRY(auto found, read_found());
  return placed(json::read_f64(found));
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

template <class T>
Result<std::optional<T>> DocumentReader::read_optional(Result<T> (DocumentReader::*read)()) {
  skip_whitespace();
  // A value starting with 'n' must be null; anything else is handed to the given reader, which
  // also reports a missing value at the end of the text.
  if (!at_end() && peek_byte() == 'n') {
    WREN_TRY(expect_ident("ull"));
    return std::nullopt;
  }
  WREN_TRY(auto v, (this->*read)());
  return v;
}

Result<std::optional<std::uint32_t>> DocumentReader::read_optional_u32() {
  return read_optional(&DocumentReader::read_u32);
}

Result<std::optional<std::uint64_t>> DocumentReader::read_optional_u64() {
  return read_optional(&DocumentReader::read_u64);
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
  // Repeats read_string's first checks so that a mismatch names "path string" as the expected
  // type.
  if (peek_byte() != '"') return std::unexpected(invalid_type("path string"));
  return read_string();
}

// Both overloads fill bytes_ through read_byte_array and then copy it into out.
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
    // Each element is read as a u8, then scan_byte_run is given the rest of the text and bytes_
    // and may move pos_ further before the next separator check.
    WREN_TRY(auto b, read_u8());
    bytes_.push_back(b);
    skip_byte_run();
  }
  return end_array();
}

// Accepts a record written either as an object or as an array and reports which, with the opening
// bracket consumed and depth counted.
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

// A bare string is a variant with no content, flagged false; an object must hold one key, which
// names the variant, and the reader is left after the colon so the caller reads the content and
// then calls end_variant.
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
  // An empty object has no key to name the variant.
  if (!key) return std::unexpected(peek_error(kSingleKeyMap));
  // The key is copied because its view may point into scratch_, which the next key overwrites.
  Variant variant{std::string(*key), true};
  WREN_TRY(colon());
  return variant;
}

Result<void> DocumentReader::end_variant() {
  skip_whitespace();
  if (at_end()) return std::unexpected(peek_error(kEofObject));
  // Anything other than '}' after the content means the object has more than one key.
  if (peek_byte() != '}') return std::unexpected(peek_error(kSingleKeyMap));
  ++pos_;
  --depth_;
  return {};
}

// Returns nullopt at '}' without consuming it; the first key needs no comma, every later one needs
// exactly one, and a comma followed by '}' is a trailing comma.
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
  // Fast path: when the run up to the next quote holds no backslash or control byte and is valid
  // UTF-8, the key is a view into text_ and needs no copy.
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
  // Otherwise the key is decoded into scratch_, so the returned view is valid only until the next
  // call that reuses scratch_.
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

// Closes an object at '}' and lowers depth_; a comma here is reported as a trailing comma and any
// other byte as trailing characters.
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

// Returns false at ']' without consuming it; the first element needs no separator and nothing is
// consumed for it, while later elements consume one comma and refuse a ']' right after it.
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
      // The comma is consumed so the error is placed at the byte after it, named a trailing comma
      // only when that byte is ']'.
      return std::unexpected(peek_error(!at_end() && peek_byte() == ']' ? kTrailingComma : kTrailingCharacters));
    default: return std::unexpected(peek_error(kTrailingCharacters));
  }
}

// Only whitespace may follow the top-level value.
Result<void> DocumentReader::finish() {
  skip_whitespace();
  if (!at_end()) return std::unexpected(peek_error(kTrailingCharacters));
  return {};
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
        // After each element, wren::skip_integer_run is given the rest of the text and may move
        // pos_ further before the next separator check.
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
    Scalar number;
    return scan_number(number);
  }
  return std::unexpected(peek_error(kExpectedValue));
}

// Only when the value is an object are its members noted; any other value is skipped as usual and
// members is left unchanged.
Result<void> DocumentReader::skip_value_noting_members(std::vector<std::pair<std::string, std::string_view>>& members) {
  skip_whitespace();
  if (at_end() || peek_byte() != '{') return skip_value();
  return skip_object(&members);
}

Result<void> DocumentReader::skip_object(std::vector<std::pair<std::string, std::string_view>>* members) {
  WREN_TRY(enter());
  Members state;
  for (;;) {
    WREN_TRY(auto key, next_key(state));
    if (!key) break;
    std::string name;
    // The key must be copied before colon and skip_value run, since a decoded key lives in
    // scratch_.
    if (members != nullptr) name = *key;  // the view ends with the next call
    WREN_TRY(colon());
    skip_whitespace();
    // The slice starts after the whitespace that follows the colon, so each noted value is the raw
    // text of the value alone, ending at its last byte.
    const std::size_t start = pos_;
    WREN_TRY(skip_value());
    if (members != nullptr) members->emplace_back(std::move(name), text_.substr(start, pos_ - start));
  }
  return end_object();
}

}  // namespace wren::json
