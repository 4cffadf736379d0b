/*
 * Turns a Scalar into the names and typed values the JSON readers need, and writes a scalar back
 * out. `describe_found` names a value the way every error text shows it. The typed readings check
 * the kind and the range, then return either the value or an "invalid type" / "invalid value" text
 * built by `mismatch_text`; none of these texts carries a position. All unsigned readings go
 * through `read_unsigned` with a maximum, and they narrow to the smaller type only after that
 * check.
 */
#include "base/json_scalar.hpp"

#include <limits>

#include "base/json_writer.hpp"
#include "base/text.hpp"

namespace wren::json {

namespace {

std::string mismatch_text(std::string_view head, std::string_view found, std::string_view expected) {
  std::string s(head);
  s += found;
  s += ", expected ";
  s += expected;
  return s;
}

// Moves the decoded text out when the value is a string; any other kind is refused as an invalid
// type, naming `expected`.
Result<std::string> string_of(Scalar value, std::string_view expected) {
  if (value.kind == Scalar::Kind::string) return std::move(value.text);
  return std::unexpected(invalid_type_text(describe_found(value), expected));
}

}  // namespace

std::string describe_found(const Scalar& value) {
  switch (value.kind) {
    case Scalar::Kind::null: return "null";
    case Scalar::Kind::boolean: return value.boolean ? "boolean `true`" : "boolean `false`";
    case Scalar::Kind::non_negative: return "integer `" + std::to_string(value.u) + "`";
    case Scalar::Kind::negative: return "integer `" + std::to_string(value.i) + "`";
    // This uses the error-text form, so the exponent has no '+' sign: 1e16 reads "floating point
    // `1e16`" and 9600 reads "floating point `9600.0`".
    case Scalar::Kind::floating: {
      std::string s = "floating point `";
      write_f64_as_found(s, value.d);
      s += '`';
      return s;
    }
    case Scalar::Kind::string: return "string " + quoted_literal(value.text);
    case Scalar::Kind::array: return "sequence";
    // Any kind that reaches the end of the switch is called "map".
    case Scalar::Kind::object: break;
  }
  return "map";
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return mismatch_text("invalid type: ", found, expected);
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  return mismatch_text("invalid value: ", found, expected);
}

Result<std::string> read_string(Scalar value) { return string_of(std::move(value), "a string"); }
Result<std::string> read_path_string(Scalar value) { return string_of(std::move(value), "path string"); }

// The kind decides which error is given. For `max` 255 and name "u8", 300 gives "invalid value:
// integer `300`, expected u8", -1 gives "invalid value: integer `-1`, expected u8", and 1.5 gives
// "invalid type: floating point `1.5`, expected u8".
Result<std::uint64_t> read_unsigned(const Scalar& value, std::uint64_t max, std::string_view name) {
  switch (value.kind) {
    case Scalar::Kind::non_negative:
      if (value.u > max) return std::unexpected(invalid_value_text(describe_found(value), name));
      return value.u;
    case Scalar::Kind::negative: return std::unexpected(invalid_value_text(describe_found(value), name));
    default: return std::unexpected(invalid_type_text(describe_found(value), name));
  }
}

Result<std::uint8_t> read_u8(const Scalar& value) {
  WREN_TRY(auto u, read_unsigned(value, std::numeric_limits<std::uint8_t>::max(), "u8"));
  // The narrowing loses nothing here, because `read_unsigned` has already refused anything above
  // 255.
  return static_cast<std::uint8_t>(u);
}

Result<std::uint32_t> read_u32(const Scalar& value) {
  WREN_TRY(auto u, read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32"));
  return static_cast<std::uint32_t>(u);
}

Result<std::uint64_t> read_u64(const Scalar& value) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// Any number is accepted. Integers are converted to double, so a `u` above 2^53 may be rounded.
Result<double> read_f64(const Scalar& value) {
  switch (value.kind) {
    case Scalar::Kind::non_negative: return static_cast<double>(value.u);
    case Scalar::Kind::negative: return static_cast<double>(value.i);
    case Scalar::Kind::floating: return value.d;
    default: return std::unexpected(invalid_type_text(describe_found(value), "f64"));
  }
}

void write_scalar(std::string& out, const Scalar& value) {
  switch (value.kind) {
    case Scalar::Kind::boolean: write_bool(out, value.boolean); return;
    case Scalar::Kind::non_negative: write_u64(out, value.u); return;
    case Scalar::Kind::negative: out += std::to_string(value.i); return;
    case Scalar::Kind::floating: write_f64(out, value.d); return;
    case Scalar::Kind::string: write_string(out, value.text); return;
    case Scalar::Kind::null: out += "null"; return;
    // Nothing is appended for these kinds.
    case Scalar::Kind::array:
    case Scalar::Kind::object: return;  // not scalars
  }
}

}  // namespace wren::json
