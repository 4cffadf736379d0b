// The command path's two readings of an argument text agree: parsed into a tree and read from it
// (the records from the tree's written form), or checked (with the top-level members found on the
// way) and read straight from the text. Both give the same syntax error, and every reader gives
// the same record or the same error text, for the whole value and for each member and element
// inside it.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_text_value.hpp"
#include "lib/records.hpp"
#include "support/json_tree.hpp"

namespace {

using wren::json::TextValue;
using wren::json::Value;

template <class T>
bool same(const std::expected<T, std::string>& tree, const std::expected<T, std::string>& text) {
  if (tree.has_value() != text.has_value()) return false;
  if (!tree) return tree.error() == text.error();
  if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<std::uint64_t>(*tree) == std::bit_cast<std::uint64_t>(*text);
  } else {
    return *tree == *text;
  }
}

void expect(bool agreed) {
  if (!agreed) std::abort();
}

void compare(const Value& tree, const TextValue& text, int depth) {
  namespace json = wren::json;
  expect(json::describe_found(tree) == json::describe_found(text));
  expect(same(json::read_string(tree), json::read_string(text)));
  expect(same(json::read_path_string(tree), json::read_path_string(text)));
  expect(same(json::read_u8(tree), json::read_u8(text)));
  expect(same(json::read_u32(tree), json::read_u32(text)));
  expect(same(json::read_u64(tree), json::read_u64(text)));
  expect(same(json::read_f64(tree), json::read_f64(text)));
  const auto bytes = json::read_bytes(tree);
  expect(same(bytes, json::read_bytes(text)));
  // Capped: the same outcome, the payload cut to its first elements.
  auto cut = bytes;
  if (cut && cut->size() > 3) cut->resize(3);
  expect(same(cut, json::read_bytes_capped(text, 3)));
  // The records read from the tree's form of the text, which holds each key once in the order the
  // command path examines them.
  std::string tree_text;
  json::write_value(tree_text, tree);
  const TextValue form(tree_text);
  expect(same(wren::device_from_json(form), wren::device_from_json(text)));
  expect(same(wren::settings_from_json(form), wren::settings_from_json(text)));
  expect(same(wren::recording_options_from_json(form), wren::recording_options_from_json(text)));
  expect(same(wren::deserialize_monitor_backend(form), wren::deserialize_monitor_backend(text)));
  expect(same(wren::record_from_json(form), wren::record_from_json(text)));
  expect(same(wren::session_file_from_json(form), wren::session_file_from_json(text)));
  if (depth == 0) return;  // deep enough to reach every record's fields

  const auto* object = tree.get_if<wren::json::Object>();
  const auto members = text.members();
  expect((object != nullptr) == (text.kind() == TextValue::Kind::object));
  if (object != nullptr) {
    expect(object->size() == members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      expect((*object)[i].first == members[i].first);
      compare((*object)[i].second, members[i].second, depth - 1);
    }
  }
  const auto* array = tree.get_if<wren::json::Array>();
  const auto elements = text.elements();
  expect((array != nullptr) == (text.kind() == TextValue::Kind::array));
  if (array != nullptr) {
    expect(array->size() == elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) compare((*array)[i], elements[i], depth - 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = wren::json::parse_value(text);
  auto checked = wren::json::check_value(text);
  auto members = wren::json::check_members(text);
  expect(tree.has_value() == checked.has_value());
  expect(tree.has_value() == members.has_value());
  if (!tree) {
    expect(tree.error() == checked.error());
    expect(tree.error() == members.error());
    return 0;
  }
  // The members found while checking are those read from the checked text.
  const TextValue value(text);
  const auto scanned = value.members();
  expect(members->size() == scanned.size());
  for (std::size_t i = 0; i < scanned.size(); ++i) {
    expect((*members)[i].first == scanned[i].first);
    expect((*members)[i].second.text() == scanned[i].second.text());
  }
  compare(*tree, value, 4);
  return 0;
}
