#pragma once

// The command path's reading of JSON: an argument text (as the page's bridge sends it) is
// checked whole, then its values are read straight from the text. Objects are seen as holding
// each key once, in ascending byte order of the keys (a repeated key keeps its last value), and
// errors carry no positions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_scalar.hpp"
#include "base/result.hpp"

namespace wren::json {

// Checks one JSON text whole, with the document reader's syntax texts and positions, without
// building anything.
[[nodiscard]] Result<void> check_value(std::string_view text);

// One value inside a text that `check_value` accepted. A view: the text must outlive it. Any
// thread.
class TextValue {
 public:
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

  // `text` holds exactly one value (surrounding whitespace allowed), already checked.
  explicit TextValue(std::string_view text);

  [[nodiscard]] std::string_view text() const { return text_; }
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_null() const { return kind_ == Kind::null; }
  // The value read: a scalar whole, an array or object as its kind alone.
  [[nodiscard]] Scalar scalar() const;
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
[[nodiscard]] Result<std::vector<std::pair<std::string, TextValue>>> check_members(std::string_view text);

// The value of member `key` of a text that `check_value` refused, for an answer that must still
// name it: found while the text is an object whose members up to it can be told apart, the value
// itself checked whole and followed by whitespace, ',' or '}'. The last such member when the key repeats;
// nothing when the text is no object, the member is missing or its value cannot be read.
[[nodiscard]] std::optional<TextValue> find_unchecked_member(std::string_view text, std::string_view key);

// The readings of json_scalar.hpp, for a value read from the text.
[[nodiscard]] std::string describe_found(const TextValue& value);
[[nodiscard]] Result<std::string> read_string(const TextValue& value);
[[nodiscard]] Result<std::string> read_path_string(const TextValue& value);
[[nodiscard]] Result<std::uint8_t> read_u8(const TextValue& value);
[[nodiscard]] Result<std::uint32_t> read_u32(const TextValue& value);
[[nodiscard]] Result<std::uint64_t> read_u64(const TextValue& value);
[[nodiscard]] Result<double> read_f64(const TextValue& value);
// An array of integers 0 to 255 ("expected a sequence" for any other value).
[[nodiscard]] Result<std::vector<std::uint8_t>> read_bytes(const TextValue& value);
// As `read_bytes`, keeping at most `keep` elements: the rest are checked as bytes (the same
// first error) but not stored, for a reader whose caller refuses any array longer than `keep` - 1
// by its length alone.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_bytes_capped(const TextValue& value, std::size_t keep);

}  // namespace wren::json
