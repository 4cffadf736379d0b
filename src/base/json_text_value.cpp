#include "base/json_text_value.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/json_document.hpp"

namespace wren::json {

Result<void> check_value(std::string_view text) {
  DocumentReader reader(text);
  WREN_TRY(reader.skip_value());
  return reader.finish();
}

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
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

Scalar TextValue::scalar() const {
  DocumentReader reader(text_);
  auto value = reader.read_scalar();  // a checked value: cannot fail
  return value ? std::move(*value) : Scalar{};
}

namespace {

// Scanning inside a text that has been checked: no syntax can be wrong, so values are skipped by
// their brackets and quotes alone.

std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_json_space(text[pos])) ++pos;
  return pos;
}

// From an opening quote to just past the closing one (the end of the text when it has none).
std::size_t skip_checked_string(std::string_view text, std::size_t pos) {
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '\\') {
      ++pos;
    } else if (text[pos] == '"') {
      return pos + 1;
    }
  }
  return text.size();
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
    } else if (auto decoded = DocumentReader(key).read_string()) {
      name = std::move(*decoded);
    }
    found.emplace_back(std::move(name), TextValue(value));
    return true;
  });
  sort_members(found);
  return found;
}

Result<std::vector<std::pair<std::string, TextValue>>> check_members(std::string_view text) {
  DocumentReader reader(text);
  std::vector<std::pair<std::string, std::string_view>> noted;
  WREN_TRY(reader.skip_value_noting_members(noted));
  WREN_TRY(reader.finish());
  std::vector<std::pair<std::string, TextValue>> members;
  members.reserve(noted.size());
  for (auto& [key, value] : noted) members.emplace_back(std::move(key), TextValue(value));
  sort_members(members);
  return members;
}

std::optional<TextValue> find_unchecked_member(std::string_view text, std::string_view key) {
  // The other members are passed by their quotes and brackets alone: what refused the text (a
  // number out of range, too deep a nesting, bad syntax) may lie inside one of them.
  std::optional<TextValue> found;
  std::size_t pos = skip_space(text, 0);
  if (pos == text.size() || text[pos] != '{') return found;
  pos = skip_space(text, pos + 1);
  for (bool first = true; pos < text.size() && text[pos] != '}'; first = false) {
    if (!first) {
      if (text[pos] != ',') break;
      pos = skip_space(text, pos + 1);
    }
    if (pos == text.size() || text[pos] != '"') break;
    const std::size_t key_end = skip_checked_string(text, pos);
    auto name = DocumentReader(text.substr(pos, key_end - pos)).read_string();
    pos = skip_space(text, key_end);
    if (!name || pos == text.size() || text[pos] != ':') break;
    pos = skip_space(text, pos + 1);
    if (pos == text.size()) break;
    if (*name != key) {
      pos = skip_space(text, skip_checked_value(text, pos));
      continue;
    }
    // The member itself is read whole, and a value cut short or run on ("12x") is not read.
    DocumentReader reader(text.substr(pos));
    const bool read = reader.skip_value().has_value();
    const std::size_t end = pos + reader.offset();
    if (!read || end == text.size() || !(is_json_space(text[end]) || text[end] == ',' || text[end] == '}')) {
      return std::nullopt;
    }
    found.emplace(text.substr(pos, reader.offset()));
    pos = skip_space(text, end);
  }
  return found;
}

std::string describe_found(const TextValue& value) { return describe_found(value.scalar()); }
Result<std::string> read_string(const TextValue& value) { return read_string(value.scalar()); }
Result<std::string> read_path_string(const TextValue& value) { return read_path_string(value.scalar()); }
Result<std::uint8_t> read_u8(const TextValue& value) { return read_u8(value.scalar()); }
Result<std::uint32_t> read_u32(const TextValue& value) { return read_u32(value.scalar()); }
Result<std::uint64_t> read_u64(const TextValue& value) { return read_u64(value.scalar()); }
Result<double> read_f64(const TextValue& value) { return read_f64(value.scalar()); }

Result<std::vector<std::uint8_t>> read_bytes_capped(const TextValue& value, std::size_t keep) {
  if (value.kind() != TextValue::Kind::array) {
    return std::unexpected(invalid_type_text(describe_found(value), "a sequence"));
  }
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

Result<std::vector<std::uint8_t>> read_bytes(const TextValue& value) {
  return read_bytes_capped(value, std::numeric_limits<std::size_t>::max());
}

}  // namespace wren::json
