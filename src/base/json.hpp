#pragma once

// The system's one JSON reader and writer. Every module that reads or writes JSON goes through
// here; nothing else parses or prints JSON by hand.
//
// Two reading paths exist:
// - the command path: an argument text (as the page's bridge sends it) is read as the `Value`
//   tree of `parse_value` would be, whose objects hold each key once, in ascending byte order of
//   the keys (a repeated key keeps its last value); errors carry no positions. The dispatcher
//   checks the text whole (`check_members`) and reads each argument straight from it
//   (`TextValue`); the tree itself remains as the reference those readings are compared with.
// - the document path (session files): typed readers that walk the text itself, keys in document
//   order, a repeated key refused, every error followed by " at line L column C".
//
// Writing is by appending to a caller's buffer: compact, keys written by the caller in declaration
// order, strings escaped and floats formatted by the helpers below.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/payload.hpp"
#include "base/result.hpp"

namespace wren::json {

class Value;
using Array = std::vector<Value>;
// Object members in ascending byte order of their keys, each key once.
using Object = std::vector<std::pair<std::string, Value>>;

class Value {
 public:
  // Integers are `std::uint64_t` when non-negative and `std::int64_t` when negative; every other
  // number is a double: a fraction or exponent, -0, and integers outside both ranges.
  using Data = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

  Value() : data_(nullptr) {}
  Value(std::nullptr_t) : data_(nullptr) {}
  Value(bool b) : data_(b) {}
  Value(std::uint64_t u) : data_(u) {}
  Value(std::int64_t i) : data_(i) {}
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  [[nodiscard]] const Data& data() const { return data_; }
  [[nodiscard]] bool is_null() const { return std::holds_alternative<std::nullptr_t>(data_); }
  template <class T>
  [[nodiscard]] const T* get_if() const { return std::get_if<T>(&data_); }

  // The member of an object under `key`, or nullptr when this is not an object or has no such key.
  [[nodiscard]] const Value* find(std::string_view key) const;

 private:
  Data data_;
};

// Parses one JSON text for the command path. The error is the reader's syntax text followed by
// " at line L column C".
[[nodiscard]] Result<Value> parse_value(std::string_view text);

// Builds an object from members in any order: sorted by key bytes, a repeated key keeps its last
// value (the command path's form).
[[nodiscard]] Object make_object(std::vector<std::pair<std::string, Value>> members);

// ---- writing -------------------------------------------------------------------------------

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
// Writes a whole Value tree compactly (object members in their stored order).
void write_value(std::string& out, const Value& value);

// ---- command-path value readers (texts of the records' reading rules) ----------------------

// What a value met is called in error texts: "null", "boolean `true`", "integer `5`",
// "floating point `9600.0`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string describe_found(const Value& value);

[[nodiscard]] Result<std::string> read_string(const Value& value);
[[nodiscard]] Result<std::string> read_path_string(const Value& value);
[[nodiscard]] Result<std::uint8_t> read_u8(const Value& value);
[[nodiscard]] Result<std::uint32_t> read_u32(const Value& value);
[[nodiscard]] Result<std::uint64_t> read_u64(const Value& value);
[[nodiscard]] Result<double> read_f64(const Value& value);
[[nodiscard]] Result<std::vector<std::uint8_t>> read_bytes(const Value& value);

// ---- command path, read straight from the text ------------------------------------------------

// Checks one JSON text whole, as `parse_value` does (the same texts and positions), without
// building anything.
[[nodiscard]] std::expected<void, std::string> check_value(std::string_view text);

// One value inside a text that `check_value` accepted: the command path's readers take it
// straight from the text, with the answers and texts they give for the same value as a tree
// (objects seen in ascending byte order of their keys, a repeated key keeping its last value).
// A view: the text must outlive it. Any thread.
class TextValue {
 public:
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

  // `text` holds exactly one value (surrounding whitespace allowed), already checked.
  explicit TextValue(std::string_view text);

  [[nodiscard]] std::string_view text() const { return text_; }
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_null() const { return kind_ == Kind::null; }
  // The value as a tree for a scalar; an array or object as an empty one (what a reader's error
  // text names is the same).
  [[nodiscard]] Value shallow() const;
  // The elements of an array, in order (none for any other value).
  [[nodiscard]] std::vector<TextValue> elements() const;
  // Calls `visit` with each element of an array in order until it answers false.
  template <class Visit>
  void for_each_element(Visit visit) const;
  // The members of an object, sorted by key bytes, a repeated key keeping its last value (none
  // for any other value).
  [[nodiscard]] std::vector<std::pair<std::string, TextValue>> members() const;

 private:
  // Each element's text in turn to `visit` (answering whether to go on).
  void scan_elements(bool (*visit)(void* context, std::string_view element), void* context) const;

  std::string_view text_;
  Kind kind_;
};

template <class Visit>
void TextValue::for_each_element(Visit visit) const {
  scan_elements([](void* context, std::string_view element) { return (*static_cast<Visit*>(context))(TextValue(element)); },
                &visit);
}

// As `check_value`, giving in the same pass the members of the text when it is an object, as
// `TextValue::members` would (none for any other value): views into `text`.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, TextValue>>, std::string> check_members(
    std::string_view text);

// The readers above, for a value read from the text.
[[nodiscard]] std::string describe_found(const TextValue& value);
[[nodiscard]] std::expected<std::string, std::string> read_string(const TextValue& value);
[[nodiscard]] std::expected<std::string, std::string> read_path_string(const TextValue& value);
[[nodiscard]] std::expected<std::uint8_t, std::string> read_u8(const TextValue& value);
[[nodiscard]] std::expected<std::uint32_t, std::string> read_u32(const TextValue& value);
[[nodiscard]] std::expected<std::uint64_t, std::string> read_u64(const TextValue& value);
[[nodiscard]] std::expected<double, std::string> read_f64(const TextValue& value);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const TextValue& value);
// As `read_bytes`, keeping at most `keep` elements: the rest are checked as bytes (the same
// first error) but not stored, for a reader whose caller refuses any array longer than `keep` - 1
// by its length alone.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_bytes_capped(const TextValue& value,
                                                                                      std::size_t keep);

// ---- document path ---------------------------------------------------------------------------

// A pull reader over one JSON text: each call reads the next value (or structural token) straight
// from the text, so a type error is reported where the offending value stands, before any later
// syntax error. Every error text ends with " at line L column C": the line counted from 1, the
// column in bytes within that line, of the byte at which the error was found (the last byte read;
// column 0 of line 1 for an empty text). Whitespace is space, tab, line feed and carriage return.
// Arrays and objects nest at most 127 levels; the 128th is "recursion limit exceeded".
// The reader does not own the text, which must outlive it. One thread at a time.
class DocumentReader {
 public:
  explicit DocumentReader(std::string_view text) : text_(text) {}

  // Any value as a tree (objects sorted, a repeated key keeping its last value).
  [[nodiscard]] Result<Value> read_value();
  // Skips one value of any kind, checking its syntax.
  [[nodiscard]] Result<void> skip_value();
  // As `skip_value`; when the value is an object, appends each member's key and value text to
  // `members` in the text's order.
  [[nodiscard]] Result<void> skip_value_noting_members(std::vector<std::pair<std::string, TextValue>>& members);

  // Typed values, with the same texts as the command-path readers above.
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
  struct Number;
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
  [[nodiscard]] Result<Number> scan_number();
  [[nodiscard]] std::string invalid_type(std::string_view expected);
  template <class T>
  [[nodiscard]] Result<T> read_unsigned(std::uint64_t max, std::string_view name);
  // An array of integers 0 to 255 into `bytes_`.
  [[nodiscard]] Result<void> read_byte_array();
  // After an array element: takes the compact run of plain byte values that follows, if any,
  // into `bytes_`.
  void skip_byte_run();
  // After an array element: passes over the compact run of plain integers that follows, if any.
  void skip_integer_run();
  // After the '{' has been seen, not consumed; `members` as for skip_value_noting_members, or null.
  [[nodiscard]] Result<void> skip_object(std::vector<std::pair<std::string, TextValue>>* members);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string scratch_;
  std::vector<std::uint8_t> bytes_;
  // Elements and members of the containers being read by read_value, so that each container is
  // allocated once at its final size.
  std::vector<Value> elements_;
  std::vector<std::pair<std::string, Value>> members_;
};

}  // namespace wren::json
