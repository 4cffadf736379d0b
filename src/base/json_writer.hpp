#pragma once

// The system's one JSON writer. Writing is by appending to a caller's buffer: compact, keys
// written by the caller in declaration order, strings escaped and floats formatted here. Pure
// functions, any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace wren::json {

// Appends `text` as a JSON string: quotes, backslash escapes for '"' and '\\', \b \t \n \f \r,
// \u00XX for other characters below U+0020, bytes that are not UTF-8 as U+FFFD (the lossy form
// of text.hpp), everything else as it is.
void write_string(std::string& out, std::string_view text);
void write_u64(std::string& out, std::uint64_t value);
void write_bool(std::string& out, bool value);
// Shortest round-trip form: 0.0, 12.0, 0.00001, 1e-6, 1e+16, 1.5e+16, -0.0; null when not finite.
void write_f64(std::string& out, double value);
// Appends a byte payload as an array of decimal numbers.
void write_bytes(std::string& out, std::span<const std::uint8_t> bytes);

// The digits of `write_f64` as the readers' error texts show a float: the exponent's sign only
// when it is negative (1e16, 2.5e-7). `value` is finite.
void write_f64_as_found(std::string& out, double value);

}  // namespace wren::json
