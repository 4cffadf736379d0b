#pragma once

// The system's one JSON reader: a pull reader over one text. Session files and frame lines are
// read with it directly; the command path checks its argument texts with it and reads their
// values through the text views of json_text_value.hpp, which build on it.
//
// Each call reads the next value (or structural token) straight from the text, so a type error
// is reported where the offending value stands, before any later syntax error. Every error text
// ends with " at line L column C": the line counted from 1, the column in bytes within that
// line, of the byte at which the error was found (the last byte read; column 0 of line 1 for an
// empty text). Whitespace is space, tab, line feed and carriage return. Arrays and objects nest
// at most 127 levels; the 128th is "recursion limit exceeded".
// The reader does not own the text, which must outlive it. One thread at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_scalar.hpp"
#include "base/payload.hpp"
#include "base/result.hpp"

namespace wren::json {

class DocumentReader {
 public:
  explicit DocumentReader(std::string_view text) : text_(text) {}

  // The next value when it is a scalar, read whole. An array or object is answered by its kind
  // alone and nothing of it is read: `begin_sequence` or `begin_record` opens it.
  [[nodiscard]] Result<Scalar> read_scalar();
  // Skips one value of any kind, checking its syntax.
  [[nodiscard]] Result<void> skip_value();
  // As `skip_value`; when the value is an object, appends each member's key and value text to
  // `members` in the text's order (the texts are views into the reader's text).
  [[nodiscard]] Result<void> skip_value_noting_members(std::vector<std::pair<std::string, std::string_view>>& members);

  // Typed values, with the texts of the readings of json_scalar.hpp.
  [[nodiscard]] Result<std::string> read_string();
  [[nodiscard]] Result<std::string> read_path_string();
  [[nodiscard]] Result<std::uint8_t> read_u8();
  [[nodiscard]] Result<std::uint32_t> read_u32();
  [[nodiscard]] Result<std::uint64_t> read_u64();
  [[nodiscard]] Result<double> read_f64();
  // true or false, else "invalid type: {found}, expected a boolean".
  [[nodiscard]] Result<bool> read_bool();
  // null, else "invalid type: {found}, expected unit".
  [[nodiscard]] Result<void> read_unit();
  // null is none; anything else is read as u32 / u64.
  [[nodiscard]] Result<std::optional<std::uint32_t>> read_optional_u32();
  [[nodiscard]] Result<std::optional<std::uint64_t>> read_optional_u64();
  // Replaces `out` with the elements of an array of integers 0 to 255 (left as it was on an
  // error).
  [[nodiscard]] Result<void> read_bytes(std::vector<std::uint8_t>& out);
  [[nodiscard]] Result<void> read_bytes(Payload& out);

  // Containers. A record is '{' or '['; anything else is "invalid type: {found}, expected
  // {expected}" (e.g. expected = "struct Device"). A sequence is '[' only ("expected a sequence").
  enum class Shape : std::uint8_t { object, array };
  struct Members {
    bool first = true;
  };
  [[nodiscard]] Result<Shape> begin_record(std::string_view expected);
  [[nodiscard]] Result<void> begin_sequence();
  // An enumeration value in its tagged form: a string naming a variant without data, or an object
  // of one key naming the variant, whose data follows after the ':' (read it, then call
  // `end_variant`). Anything else is "invalid type: {found}, expected {expected}"; an object
  // without a key "invalid value: map, expected map with a single key".
  struct Variant {
    std::string name;
    bool has_data = false;
  };
  [[nodiscard]] Result<Variant> begin_variant(std::string_view expected);
  // Closes the object of a variant with data; a second key there is refused like an empty object.
  [[nodiscard]] Result<void> end_variant();
  // The next key of an open object, or none when '}' comes next (not consumed: call end_object).
  // The view stays valid until the next call on this reader.
  [[nodiscard]] Result<std::optional<std::string_view>> next_key(Members& state);
  // The ':' between a key and its value.
  [[nodiscard]] Result<void> colon();
  [[nodiscard]] Result<void> end_object();
  // Whether another element follows in an open array (false when ']' comes next, not consumed).
  [[nodiscard]] Result<bool> next_element(Members& state);
  // Closes an array: ']' expected; a ',' there is "trailing comma" before ']' and "trailing
  // characters" before anything else, as is any other byte (a record's array form that goes on).
  [[nodiscard]] Result<void> end_array();
  // After the document: only whitespace may follow, else "trailing characters".
  [[nodiscard]] Result<void> finish();

  // `text` followed by the position of the last byte read.
  [[nodiscard]] std::string error_here(std::string_view text) const;
  // How many bytes of the text have been read.
  [[nodiscard]] std::size_t offset() const { return pos_; }

 private:
  bool at_end() const { return pos_ == text_.size(); }
  unsigned char peek_byte() const { return static_cast<unsigned char>(text_[pos_]); }
  void skip_whitespace();
  [[nodiscard]] std::string error_at(std::size_t offset, std::string_view text) const;
  [[nodiscard]] std::string peek_error(std::string_view text) const;
  [[nodiscard]] std::string consumed_error(std::string_view text) const { return error_at(pos_, text); }
  [[nodiscard]] Result<void> enter();
  [[nodiscard]] Result<void> expect_ident(std::string_view rest);
  [[nodiscard]] Result<void> scan_string(std::string* out);
  [[nodiscard]] Result<void> scan_escape(std::string* out);
  // At a '-' or a digit: a number into `out` (its kind and value).
  [[nodiscard]] Result<void> scan_number(Scalar& out);
  // The value met where a typed one was expected, read as far as an error text names it (an
  // array's or object's opening bracket only); its own syntax errors come first.
  [[nodiscard]] Result<Scalar> read_found();
  // A typed reading's error, placed after the value it names.
  template <class T>
  [[nodiscard]] Result<T> placed(Result<T> read) const;
  [[nodiscard]] std::string invalid_type(std::string_view expected);
  template <class T>
  [[nodiscard]] Result<T> read_unsigned(std::string_view name);
  template <class T>
  [[nodiscard]] Result<std::optional<T>> read_optional(Result<T> (DocumentReader::*read)());
  // An array of integers 0 to 255 into `bytes_`.
  [[nodiscard]] Result<void> read_byte_array();
  // After an array element: takes the compact run of plain byte values that follows, if any,
  // into `bytes_`.
  void skip_byte_run();
  // After an array element: passes over the compact run of plain integers that follows, if any.
  void skip_integer_run();
  // After the '{' has been seen, not consumed; `members` as for skip_value_noting_members, or null.
  [[nodiscard]] Result<void> skip_object(std::vector<std::pair<std::string, std::string_view>>* members);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string scratch_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace wren::json
