#pragma once

// One JSON value as the readers meet it: a scalar with its value, or only the kind of an array or
// object. What the readers' error texts call it, the typed readings of it with their texts
// (without a position: the document reader adds one), and a scalar's written form. Values and
// pure functions, any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace wren::json {

struct Scalar {
  // Integers are `non_negative` (in `u`) or `negative` (in `i`); every other number is `floating`
  // (in `d`): a fraction or exponent, -0, and integers outside both ranges.
  enum class Kind : std::uint8_t { null, boolean, non_negative, negative, floating, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0.0;
  std::string text;  // a string's decoded text
};

// What a value met is called in error texts: "null", "boolean `true`", "integer `5`",
// "floating point `9600.0`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string describe_found(const Scalar& value);
// "invalid type: {found}, expected {expected}" and "invalid value: {found}, expected {expected}".
[[nodiscard]] std::string invalid_type_text(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_value_text(std::string_view found, std::string_view expected);

// The typed readings. A string is expected as "a string" or "path string"; an integer in range
// as "u8", "u32", "u64" (a negative one, or one above the range, is an invalid value; any other
// value an invalid type); f64 takes any number.
[[nodiscard]] Result<std::string> read_string(Scalar value);
[[nodiscard]] Result<std::string> read_path_string(Scalar value);
[[nodiscard]] Result<std::uint8_t> read_u8(const Scalar& value);
[[nodiscard]] Result<std::uint32_t> read_u32(const Scalar& value);
[[nodiscard]] Result<std::uint64_t> read_u64(const Scalar& value);
[[nodiscard]] Result<double> read_f64(const Scalar& value);
// An integer of at most `max`, called `name` in the texts.
[[nodiscard]] Result<std::uint64_t> read_unsigned(const Scalar& value, std::uint64_t max, std::string_view name);

// Appends a scalar (not an array or object) compactly, with the writer's forms.
void write_scalar(std::string& out, const Scalar& value);

}  // namespace wren::json
