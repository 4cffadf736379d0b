#pragma once

// The JSON value tree: the reference that the tests and the fuzz targets check the product's
// readings against. A text parsed here goes through the document reader's general path one value
// at a time (never its runs or its skipping), and its objects hold each key once, in ascending
// byte order of the keys (a repeated key keeps its last value): the order in which the command
// path examines an argument's keys. Header only, any thread.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_document.hpp"
#include "base/json_scalar.hpp"
#include "base/json_writer.hpp"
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
  [[nodiscard]] const Value* find(std::string_view key) const {
    const Object* object = get_if<Object>();
    if (object == nullptr) return nullptr;
    for (const auto& [k, v] : *object) {
      if (k == key) return &v;
    }
    return nullptr;
  }

 private:
  Data data_;
};

// Builds an object from members in any order: sorted by key bytes, a repeated key keeps its last
// value.
inline Object make_object(std::vector<std::pair<std::string, Value>> members) {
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

// Reads the next value of `in` whole.
inline Result<Value> read_tree(DocumentReader& in) {
  WREN_TRY(auto scalar, in.read_scalar());
  switch (scalar.kind) {
    case Scalar::Kind::null: return Value(nullptr);
    case Scalar::Kind::boolean: return Value(scalar.boolean);
    case Scalar::Kind::non_negative: return Value(scalar.u);
    case Scalar::Kind::negative: return Value(scalar.i);
    case Scalar::Kind::floating: return Value(scalar.d);
    case Scalar::Kind::string: return Value(std::move(scalar.text));
    case Scalar::Kind::array: {
      WREN_TRY(in.begin_sequence());
      Array array;
      DocumentReader::Members state;
      for (;;) {
        WREN_TRY(auto more, in.next_element(state));
        if (!more) break;
        WREN_TRY(auto element, read_tree(in));
        array.push_back(std::move(element));
      }
      WREN_TRY(in.end_array());
      return Value(std::move(array));
    }
    case Scalar::Kind::object: break;
  }
  WREN_TRY(in.begin_record("a map"));
  std::vector<std::pair<std::string, Value>> members;
  DocumentReader::Members state;
  for (;;) {
    WREN_TRY(auto key, in.next_key(state));
    if (!key) break;
    std::string name(*key);
    WREN_TRY(in.colon());
    WREN_TRY(auto member, read_tree(in));
    members.emplace_back(std::move(name), std::move(member));
  }
  WREN_TRY(in.end_object());
  return Value(make_object(std::move(members)));
}

// Parses one JSON text. The error is the reader's syntax text followed by " at line L column C".
inline Result<Value> parse_value(std::string_view text) {
  DocumentReader in(text);
  WREN_TRY(auto value, read_tree(in));
  WREN_TRY(in.finish());
  return value;
}

// A value as the readers meet it (an array or object as its kind alone).
inline Scalar scalar_of(const Value& value) {
  Scalar scalar;
  std::visit(
      [&scalar](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          scalar.kind = Scalar::Kind::boolean;
          scalar.boolean = v;
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          scalar.kind = Scalar::Kind::non_negative;
          scalar.u = v;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          scalar.kind = Scalar::Kind::negative;
          scalar.i = v;
        } else if constexpr (std::is_same_v<T, double>) {
          scalar.kind = Scalar::Kind::floating;
          scalar.d = v;
        } else if constexpr (std::is_same_v<T, std::string>) {
          scalar.kind = Scalar::Kind::string;
          scalar.text = v;
        } else if constexpr (std::is_same_v<T, Array>) {
          scalar.kind = Scalar::Kind::array;
        } else if constexpr (std::is_same_v<T, Object>) {
          scalar.kind = Scalar::Kind::object;
        }
      },
      value.data());
  return scalar;
}

// Writes a whole tree compactly (object members in their stored order).
inline void write_value(std::string& out, const Value& value) {
  if (const auto* array = value.get_if<Array>()) {
    out += '[';
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i != 0) out += ',';
      write_value(out, (*array)[i]);
    }
    out += ']';
  } else if (const auto* object = value.get_if<Object>()) {
    out += '{';
    for (std::size_t i = 0; i < object->size(); ++i) {
      if (i != 0) out += ',';
      write_string(out, (*object)[i].first);
      out += ':';
      write_value(out, (*object)[i].second);
    }
    out += '}';
  } else {
    write_scalar(out, scalar_of(value));
  }
}

// The typed readings of a value of the tree.
inline std::string describe_found(const Value& value) { return describe_found(scalar_of(value)); }
inline Result<std::string> read_string(const Value& value) { return read_string(scalar_of(value)); }
inline Result<std::string> read_path_string(const Value& value) { return read_path_string(scalar_of(value)); }
inline Result<std::uint8_t> read_u8(const Value& value) { return read_u8(scalar_of(value)); }
inline Result<std::uint32_t> read_u32(const Value& value) { return read_u32(scalar_of(value)); }
inline Result<std::uint64_t> read_u64(const Value& value) { return read_u64(scalar_of(value)); }
inline Result<double> read_f64(const Value& value) { return read_f64(scalar_of(value)); }
// Element by element: the reference of the text views' reading of a payload.
inline Result<std::vector<std::uint8_t>> read_bytes(const Value& value) {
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

}  // namespace wren::json
