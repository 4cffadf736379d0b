/*
 * Converts the record types to and from JSON through one table per type, which pairs each key with
 * a member pointer and a codec. Reading works on either an already parsed `TextValue` (object
 * members or array positions) or a streaming `DocumentReader`. `record_from_text` tries the
 * streaming pass first and falls back to the parsed value when that pass fails, so error texts
 * follow the parsed-value order. Writing walks the same tables, so keys come out in declaration
 * order. Frames, monitor back ends and recording states have hand-written forms beside the tables.
 */
#include "lib/records.hpp"

#include "lib/capture_protocol.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/json_document.hpp"
#include "base/json_writer.hpp"

namespace wren {

namespace {

using json::DocumentReader;
using json::TextValue;

// Moves a successful read into the field and passes a failure's text on unchanged; on failure the
// field keeps its previous value.
template <class T>
Result<void> assign(T& field, Result<T> read) {
  // Not through WREN_TRY: inlined into the frame reader, g++ 12 then warns that the value may be
  // read uninitialised.
  if (!read) return std::unexpected(std::move(read.error()));
  field = std::move(*read);
  return {};
}

// The caller passes the writer, so one helper serves numbers, text and nested records alike.
template <class T>
void write_optional(std::string& out, const std::optional<T>& value, void (*write)(std::string&, const T&)) {
  if (value) {
    write(out, *value);
  } else {
    out += "null";
  }
}

// Declared ahead because the `Nested` and `Records` codecs call back into the table walkers
// defined further down.
template <class R>
void write_record(std::string& out, const R& record);
struct MemberField;
Result<void> read_session_records(MemberField in, std::vector<DocumentRecord>& records);
template <std::derived_from<DocumentReader> In>
Result<void> read_session_records(In& in, std::vector<DocumentRecord>& records);

// ---- field codecs: how a field's value is read (from any of the readers below) and written -----

struct Text {
  template <class In>
  static Result<void> read(In& in, std::string& value) { return assign(value, in.read_string()); }
  static void write(std::string& out, const std::string& value) { json::write_string(out, value); }
};
// Writes like `Text`; only reading differs, going through `read_path_string`.
struct PathText : Text {
  template <class In>
  static Result<void> read(In& in, std::string& value) { return assign(value, in.read_path_string()); }
};
struct U8 {
  template <class In>
  static Result<void> read(In& in, std::uint8_t& value) { return assign(value, in.read_u8()); }
  // Takes a u64, so the derived `U32` and `U64` codecs share this writer, with narrower values
  // widening implicitly.
  static void write(std::string& out, std::uint64_t value) { json::write_u64(out, value); }
};
struct U32 : U8 {
  template <class In>
  static Result<void> read(In& in, std::uint32_t& value) { return assign(value, in.read_u32()); }
};
struct U64 : U8 {
  template <class In>
  static Result<void> read(In& in, std::uint64_t& value) { return assign(value, in.read_u64()); }
};
struct F64 {
  template <class In>
  static Result<void> read(In& in, double& value) { return assign(value, in.read_f64()); }
  static void write(std::string& out, double value) { json::write_f64(out, value); }
};
struct Bool {
  template <class In>
  static Result<void> read(In& in, bool& value) { return assign(value, in.read_bool()); }
  static void write(std::string& out, bool value) { json::write_bool(out, value); }
};
struct Bytes {
  template <class In, class B>
  static Result<void> read(In& in, B& value) { return in.read_bytes(value); }
  static void write(std::string& out, std::span<const std::uint8_t> value) { json::write_bytes(out, value); }
};
// A value that may be null may also be absent from a record's object form.
struct OptionalU32 {
  // Only its existence is tested, by `Field::may_be_absent`; `OptionalU64` inherits it together
  // with the writer.
  static constexpr bool may_be_absent = true;
  template <class In>
  static Result<void> read(In& in, std::optional<std::uint32_t>& value) { return assign(value, in.read_optional_u32()); }
  template <class T>
  static void write(std::string& out, const std::optional<T>& value) {
    // Both optional widths write through a u64 writer, and an empty value writes null.
    write_optional<std::uint64_t>(out, value, [](std::string& o, const std::uint64_t& v) { json::write_u64(o, v); });
  }
};
struct OptionalU64 : OptionalU32 {
  template <class In>
  static Result<void> read(In& in, std::optional<std::uint64_t>& value) { return assign(value, in.read_optional_u64()); }
};
// Has no `read`, so a table that uses it can only be written; the tables here that use it are
// never read.
struct OptionalText {
  static void write(std::string& out, const std::optional<std::string>& value) {
    write_optional<std::string>(out, value, [](std::string& o, const std::string& v) { json::write_string(o, v); });
  }
};
struct DirectionText {
  // Writes "TX" or "RX", as `direction_text` gives them.
  static void write(std::string& out, Direction value) { json::write_string(out, direction_text(value)); }
};
struct State {
  // Delegates to `serialize_recording_state`, which writes the camelCase state names.
  static void write(std::string& out, RecordingState value) { serialize_recording_state(out, value); }
};
// A record of its own, written with its table.
struct Nested {
  template <class R>
  static void write(std::string& out, const R& value) { write_record(out, value); }
  // An empty optional nested record writes null; otherwise the record's object is written.
  template <class R>
  static void write(std::string& out, const std::optional<R>& value) {
    write_optional<R>(out, value, [](std::string& o, const R& v) { write_record(o, v); });
  }
};
// An array of records, written with their table.
struct Records {
  // Reads only `DocumentRecord` vectors; the type of `in` selects the parsed-value or the
  // streaming `read_session_records` overload.
  template <class In>
  static Result<void> read(In& in, std::vector<DocumentRecord>& value) { return read_session_records(in, value); }
  template <class R>
  static void write(std::string& out, const std::vector<R>& value) {
    // Writes a JSON array of objects with commas between them; an empty vector gives [].
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) out += ',';
      write_record(out, value[i]);
    }
    out += ']';
  }
};

// ---- the field tables -------------------------------------------------------------------------

// One field of a record: its key, where its value is kept and how that value is read and written.
template <auto member, class Codec>
struct Field {
  // The key is the only runtime data; the member pointer and codec are template arguments, so each
  // field has its own type.
  std::string_view key;

  template <class In, class R>
  Result<void> read(In& in, R& record) const {
    // `record.*member` reaches the member through the pointer-to-member template argument.
    return Codec::read(in, record.*member);
  }
  template <class R>
  void write(std::string& out, const R& record) const {
    Codec::write(out, record.*member);
  }
  // True when the codec declares `may_be_absent`, as the optional codecs do; only its existence is
  // checked, not its value.
  static constexpr bool may_be_absent = requires { Codec::may_be_absent; };
};

// Lets the tables give member and codec as template arguments and the key as an ordinary argument.
template <auto member, class Codec>
constexpr Field<member, Codec> field(std::string_view key) {
  return {key};
}

// Each record's name in the reading texts and its fields in declaration order: the keys it is
// read by and written with, in that order.
template <class R>
struct Table;
template <>
struct Table<Device> {
  static constexpr std::string_view name = "Device";
  static constexpr auto fields = std::tuple{field<&Device::name, Text>("name"), field<&Device::label, Text>("label"),
                                            field<&Device::identity, Text>("identity")};
};
template <>
struct Table<Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields =
      std::tuple{field<&Settings::baud, U32>("baud"), field<&Settings::data_bits, U8>("dataBits"),
                 field<&Settings::parity, Text>("parity"), field<&Settings::stop_bits, U8>("stopBits"),
                 field<&Settings::flow_control, Text>("flowControl")};
};
template <>
struct Table<RecordingOptions> {
  static constexpr std::string_view name = "RecordingOptions";
  static constexpr auto fields =
      std::tuple{field<&RecordingOptions::directory, PathText>("directory"),
                 field<&RecordingOptions::file_mib, U64>("fileMib"), field<&RecordingOptions::total_mib, U64>("totalMib")};
};
template <>
struct Table<Record> {
  // Has no name, and `Shape` needs one, so `Record` can be written but not read; `DocumentRecord`
  // is its readable counterpart.
  static constexpr auto fields =
      std::tuple{field<&Record::sequence, U64>("sequence"), field<&Record::elapsed_ms, F64>("elapsedMs"),
                 field<&Record::direction, DirectionText>("direction"), field<&Record::bytes, Bytes>("bytes"),
                 field<&Record::status, OptionalU32>("status"), field<&Record::transferred, U64>("transferred")};
};
template <>
struct Table<DocumentRecord> {
  static constexpr std::string_view name = "Record";
  // Unlike `Record`, the direction stays text and `transferred` may be null or absent; reading
  // errors name the struct `Record`.
  static constexpr auto fields = std::tuple{
      field<&DocumentRecord::sequence, U64>("sequence"), field<&DocumentRecord::elapsed_ms, F64>("elapsedMs"),
      field<&DocumentRecord::direction, Text>("direction"), field<&DocumentRecord::bytes, Bytes>("bytes"),
      field<&DocumentRecord::status, OptionalU32>("status"),
      field<&DocumentRecord::transferred, OptionalU64>("transferred")};
};
template <>
struct Table<RecordingStatus> {
  static constexpr auto fields =
      std::tuple{field<&RecordingStatus::directory, Text>("directory"), field<&RecordingStatus::state, State>("state"),
                 field<&RecordingStatus::files, U64>("files"), field<&RecordingStatus::bytes, U64>("bytes"),
                 field<&RecordingStatus::error, OptionalText>("error")};
};
template <>
struct Table<PollResult> {
  static constexpr auto fields =
      std::tuple{field<&PollResult::records, Records>("records"), field<&PollResult::dropped, U64>("dropped"),
                 field<&PollResult::active, Bool>("active"), field<&PollResult::error, OptionalText>("error"),
                 field<&PollResult::recording, Nested>("recording")};
};
template <>
struct Table<VirtualPair> {
  static constexpr auto fields =
      std::tuple{field<&VirtualPair::simulator, Nested>("simulator"), field<&VirtualPair::peer, Nested>("peer"),
                 field<&VirtualPair::ownership, OptionalText>("ownership")};
};
template <>
struct Table<SessionFile> {
  static constexpr std::string_view name = "SessionFile";
  // `records` must stay last, because `serialize_session_file_head` writes every field before it
  // and leaves its array open.
  static constexpr auto fields = std::tuple{
      field<&SessionFile::version, U32>("version"),       field<&SessionFile::source, Text>("source"),
      field<&SessionFile::port, Text>("port"),             field<&SessionFile::identity, Text>("identity"),
      field<&SessionFile::started_at, Text>("startedAt"), field<&SessionFile::dropped, U64>("dropped"),
      field<&SessionFile::discarded, U64>("discarded"),   field<&SessionFile::records, Records>("records")};
};
template <>
struct Table<FrameRecord> {
  // This is the name that reading errors use for the `Record` frame variant.
  static constexpr std::string_view name = "variant Frame::Record";
  static constexpr auto fields =
      std::tuple{field<&FrameRecord::sequence, U64>("sequence"), field<&FrameRecord::elapsed, F64>("elapsed"),
                 field<&FrameRecord::tx, Bool>("tx"), field<&FrameRecord::bytes, Bytes>("bytes"),
                 field<&FrameRecord::transferred, U64>("transferred"), field<&FrameRecord::status, OptionalU32>("status")};
};

// The number of fields in a type's table; `write_members` and the session head use it as their
// bound.
template <class R>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Table<R>::fields)>>;

// ---- reading by the tables --------------------------------------------------------------------

// A record's name and keys in declaration order; `optional` marks the keys that may be absent
// from the object form (bit i for key i).
struct RecordShape {
  std::string_view name;
  std::span<const std::string_view> keys;
  // Bit i stands for key i, so a table can hold at most 32 fields; the largest table here,
  // `SessionFile`, has eight.
  std::uint32_t optional = 0;

  // A linear search over the keys; -1 marks a key the table does not know, and the walkers skip
  // such keys.
  [[nodiscard]] int index_of(std::string_view key) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return static_cast<int>(i);
    }
    return -1;
  }
  [[nodiscard]] std::string expected() const { return "struct " + std::string(name); }
  // Reports only the first missing key in declaration order, and a key whose bit is set in
  // `optional` never counts. For example, with keys a, b, c, seen 0b101 and optional 0, it gives
  // missing field `b`.
  [[nodiscard]] std::string missing(std::uint32_t seen) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::uint32_t bit = std::uint32_t{1} << i;
      if ((seen & bit) == 0 && (optional & bit) == 0) return "missing field `" + std::string(keys[i]) + "`";
    }
    return {};
  }
  // The error for an array with fewer elements than keys; two elements for the five `Settings`
  // fields give "invalid length 2, expected struct Settings with 5 elements".
  [[nodiscard]] std::string too_short(std::size_t length) const {
    return "invalid length " + std::to_string(length) + ", expected struct " + std::string(name) + " with " +
           std::to_string(keys.size()) + " elements";
  }
};

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

template <class R>
struct Shape {
  // The keys are gathered at compile time in table order, so key i names the same field that
  // `read_field` reads for index i.
  static constexpr auto keys = std::apply(
      [](const auto&... fields) { return std::array<std::string_view, sizeof...(fields)>{fields.key...}; },
      Table<R>::fields);
  // Folds over the fields in order, shifting the bit at each step; for `DocumentRecord`, the
  // optional fifth and sixth fields give 0b110000.
  static constexpr std::uint32_t may_be_absent = std::apply(
      [](const auto&... fields) {
        std::uint32_t bits = 0;
        std::uint32_t bit = 1;
        ((bits |= fields.may_be_absent ? bit : 0, bit <<= 1), ...);
        return bits;
      },
      Table<R>::fields);
  static constexpr RecordShape value{Table<R>::name, keys, may_be_absent};
};

// Reads field `index` of `record` from `in`.
template <class In, class R>
Result<void> read_field(In& in, R& record, std::size_t index) {
  return std::apply(
      [&](const auto&... fields) {
        Result<void> read;
        std::size_t i = 0;
        // The fold over || stops at the first true term, and `i++` counts every field visited, so
        // only the field at `index` is read. An index past the last field reads nothing and
        // returns the default success.
        static_cast<void>(((i++ == index && (read = fields.read(in, record), true)) || ...));
        return read;
      },
      Table<R>::fields);
}

// The command path's source of one field value: a member of the argument text, read with the
// same calls as the document reader offers.
struct MemberField {
  // A reference to the parsed value, not a copy, so that value must outlive the reads.
  const TextValue& value;

  Result<std::string> read_string() const { return json::read_string(value); }
  Result<std::string> read_path_string() const { return json::read_path_string(value); }
  Result<std::uint8_t> read_u8() const { return json::read_u8(value); }
  Result<std::uint32_t> read_u32() const { return json::read_u32(value); }
  Result<std::uint64_t> read_u64() const { return json::read_u64(value); }
  Result<double> read_f64() const { return json::read_f64(value); }
  Result<std::optional<std::uint32_t>> read_optional_u32() const {
    // Null gives an empty optional; any other value must read as a u32.
    if (value.is_null()) return std::nullopt;
    return json::read_u32(value);
  }
  Result<std::optional<std::uint64_t>> read_optional_u64() const {
    if (value.is_null()) return std::nullopt;
    return json::read_u64(value);
  }
  // `out` is replaced only when the whole byte value reads; on failure it keeps its earlier
  // contents.
  Result<void> read_bytes(std::vector<std::uint8_t>& out) const {
    WREN_TRY(auto bytes, json::read_bytes(value));
    out = std::move(bytes);
    return {};
  }
};

// A checked argument text read in its own order, as a document is read, except that a repeated key
// keeps its last value. For a value that reads without any error this gives what the command
// path's order of keys gives: each key's last value is the one kept either way. On any error the
// command path reads the value again, since its order decides which error is reported.
class ArgumentReader : public DocumentReader {
 public:
  using DocumentReader::DocumentReader;
};

// ---- the record walkers -----------------------------------------------------------------------

// Command path: the object's keys in ascending order, or the array form.
template <class R>
Result<R> record_from_value(const TextValue& value) {
  const RecordShape& shape = Shape<R>::value;
  R record{};
  if (value.kind() == TextValue::Kind::object) {
    std::uint32_t seen = 0;
    // Members come in the parsed object's own order, and keys the table does not know are skipped.
    for (const auto& [key, member] : value.members()) {
      const int index = shape.index_of(key);
      if (index < 0) continue;
      const std::uint32_t bit = std::uint32_t{1} << index;
      // A known key seen twice fails at once, before its second value is read.
      if ((seen & bit) != 0) return std::unexpected(duplicate_field(key));
      seen |= bit;
      MemberField in{member};
      // The first field error is returned as it stands, with no position added.
      WREN_TRY(read_field(in, record, static_cast<std::size_t>(index)));
    }
    // Required keys whose bits are absent from `seen` fail once every member is done, and the
    // error names the first such key in table order.
    if (std::string missing = shape.missing(seen); !missing.empty()) return std::unexpected(std::move(missing));
    return record;
  }
  if (value.kind() == TextValue::Kind::array) {
    const auto array = value.elements();
    for (std::size_t i = 0; i < shape.keys.size(); ++i) {
      // Too few elements fail at the first absent position, after the earlier elements have been
      // read; two elements for the three `Device` fields report length 2.
      if (i == array.size()) return std::unexpected(shape.too_short(i));
      MemberField in{array[i]};
      WREN_TRY(read_field(in, record, i));
    }
    // Surplus elements are checked only after every field has read, so an element's error comes
    // before the length error.
    if (array.size() > shape.keys.size()) {
      return std::unexpected("invalid length " + std::to_string(array.size()) + ", expected fewer elements in array");
    }
    return record;
  }
  return std::unexpected("invalid type: " + json::describe_found(value) + ", expected " + shape.expected());
}

// Document path: keys in document order, a repeated key refused (kept last by an
// `ArgumentReader`), positions in every text.
template <class R, std::derived_from<DocumentReader> In>
Result<R> record_from_document(In& in) {
  const RecordShape& shape = Shape<R>::value;
  // A shape other than object is read as the array form further down; the expected text names the
  // struct in type errors.
  WREN_TRY(auto opened, in.begin_record(shape.expected()));
  R record{};
  // The iteration state shared by the calls to `next_key` or `next_element` across the loop.
  DocumentReader::Members state;
  if (opened == DocumentReader::Shape::object) {
    std::uint32_t seen = 0;
    for (;;) {
      WREN_TRY(auto key, in.next_key(state));
      if (!key) break;
      const int index = shape.index_of(*key);
      if (index >= 0) {
        const std::uint32_t bit = std::uint32_t{1} << index;
        if constexpr (!std::is_same_v<In, ArgumentReader>) {
          if ((seen & bit) != 0) return std::unexpected(in.error_here(duplicate_field(*key)));
        }
        // The bit is set for repeats too, so the missing-key check after the loop still counts the
        // key.
        seen |= bit;
      }
      WREN_TRY(in.colon());
      // The value of an unknown key is skipped, which keeps the stream aligned on the next key.
      WREN_TRY(index < 0 ? in.skip_value() : read_field(in, record, static_cast<std::size_t>(index)));
    }
    // The closing brace is consumed before the missing-key check, so the error position lies after
    // the object.
    WREN_TRY(in.end_object());
    if (std::string missing = shape.missing(seen); !missing.empty()) {
      return std::unexpected(in.error_here(missing));
    }
    return record;
  }
  for (std::size_t i = 0; i < shape.keys.size(); ++i) {
    WREN_TRY(auto more, in.next_element(state));
    // With too few elements the array is closed first, so the length error points after it; if
    // closing fails, that failure is reported instead.
    if (!more) {
      WREN_TRY(in.end_array());
      return std::unexpected(in.error_here(shape.too_short(i)));
    }
    WREN_TRY(read_field(in, record, i));
  }
  WREN_TRY(in.end_array());
  return record;
}

// The records must form an array, each element read through `record_from_value`; `records` is
// cleared first, so a failure leaves only the elements read before it.
Result<void> read_session_records(MemberField in, std::vector<DocumentRecord>& records) {
  if (in.value.kind() != TextValue::Kind::array) {
    return std::unexpected("invalid type: " + json::describe_found(in.value) + ", expected a sequence");
  }
  const auto array = in.value.elements();
  records.clear();
  records.reserve(array.size());
  for (const TextValue& element : array) {
    WREN_TRY(auto record, record_from_value<DocumentRecord>(element));
    records.push_back(std::move(record));
  }
  return {};
}

template <std::derived_from<DocumentReader> In>
Result<void> read_session_records(In& in, std::vector<DocumentRecord>& records) {
  // Clears `records`, reads each element through the document walker until `next_element` reports
  // none, then closes the array.
  records.clear();
  WREN_TRY(in.begin_sequence());
  DocumentReader::Members state;
  for (;;) {
    WREN_TRY(auto more, in.next_element(state));
    if (!more) break;
    WREN_TRY(auto record, record_from_document<DocumentRecord>(in));
    records.push_back(std::move(record));
  }
  return in.end_array();
}

// Command path straight from a checked text: read in the text's order first (one pass), and
// again in the command path's order when that meets any error.
template <class R>
Result<R> record_from_text(const TextValue& value) {
  ArgumentReader in(value.text());
  // The fast result counts only when `finish` also succeeds, so anything after the record sends
  // the value to the slower path as well.
  if (auto quick = record_from_document<R>(in); quick && in.finish()) return quick;
  return record_from_value<R>(value);
}

// ---- writing by the tables --------------------------------------------------------------------

// The first `count` fields of `record`, each as "key":value, joined by commas.
template <class R, std::size_t count = field_count<R>>
void write_members(std::string& out, const R& record) {
  // Expands one "key":value term per index, with only index 0 lacking a leading comma; a `count`
  // below the field total leaves out the later fields, as the session head needs.
  [&]<std::size_t... index>(std::index_sequence<index...>) {
    ((out += index == 0 ? "\"" : ",\"", out += std::get<index>(Table<R>::fields).key, out += "\":",
      std::get<index>(Table<R>::fields).write(out, record)),
     ...);
  }(std::make_index_sequence<count>());
}

template <class R>
void write_record(std::string& out, const R& record) {
  out += '{';
  write_members(out, record);
  out += '}';
}

}  // namespace

// Any direction other than `tx` is written as RX.
const char* direction_text(Direction direction) { return direction == Direction::tx ? "TX" : "RX"; }

// ---- readers ------------------------------------------------------------------------------------

Result<Device> device_from_json(const TextValue& value) { return record_from_text<Device>(value); }
Result<Settings> settings_from_json(const TextValue& value) { return record_from_text<Settings>(value); }
Result<RecordingOptions> recording_options_from_json(const TextValue& value) {
  return record_from_text<RecordingOptions>(value);
}
Result<DocumentRecord> record_from_json(const TextValue& value) { return record_from_text<DocumentRecord>(value); }
Result<SessionFile> session_file_from_json(const TextValue& value) { return record_from_text<SessionFile>(value); }

namespace {

// Checked at compile time: position i of the list must hold the back end whose enum value is i.
static_assert([] {
  for (std::size_t i = 0; i < monitor_backend_count; ++i) {
    if (static_cast<std::size_t>(monitor_backend_names[i].backend) != i) return false;
  }
  return true;
}(), "monitor_backend_names lists the back ends in the enum's order");

// The names a back end is one of, as the error text lists them: "`a` or `b`".
std::string expected_monitor_backend_names() {
  // Stays empty until the first name, so " or " goes only between names.
  std::string text;
  for (const auto& [backend, name] : monitor_backend_names) {
    if (!text.empty()) text += " or ";
    text += '`';
    text += name;
    text += '`';
  }
  return text;
}

}  // namespace

Result<std::optional<MonitorBackend>> deserialize_monitor_backend(const TextValue& value) {
  // Null means no back end and gives an empty optional.
  if (value.is_null()) return std::nullopt;
  // Matches the listed names exactly; any other text fails and the error lists every name.
  auto variant = [](const std::string& text) -> Result<MonitorBackend> {
    for (const auto& [backend, name] : monitor_backend_names) {
      if (text == name) return backend;
    }
    return std::unexpected("unknown variant `" + text + "`, expected " + expected_monitor_backend_names());
  };
  if (value.kind() == TextValue::Kind::string) return variant(value.scalar().text);
  // The object form must hold exactly one key, a listed name, whose value is null; {"x":null}
  // reads as back end x when x is listed, and {"x":1} fails.
  if (value.kind() == TextValue::Kind::object) {
    const auto object = value.members();
    if (object.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    const auto& [key, unit] = object.front();
    WREN_TRY(auto backend, variant(key));
    if (!unit.is_null()) return std::unexpected("invalid type: " + json::describe_found(unit) + ", expected unit");
    return backend;
  }
  return std::unexpected("invalid type: " + json::describe_found(value) + ", expected string or map");
}

Result<SessionFile> deserialize_session_file(std::string_view bytes) {
  DocumentReader in(bytes);
  // `finish` runs after the record, so any content it refuses after the record fails the whole
  // read.
  WREN_TRY(auto file, record_from_document<SessionFile>(in));
  WREN_TRY(in.finish());
  return file;
}

Result<Frame> deserialize_frame(std::string_view line) {
  DocumentReader in(line);
  WREN_TRY(auto variant, in.begin_variant("enum Frame"));
  // A unit variant given in object form must carry a unit value, and its object is then closed.
  auto unit = [&](Frame frame) -> Result<Frame> {
    if (variant.has_data) {
      WREN_TRY(in.read_unit());
      WREN_TRY(in.end_variant());
    }
    return frame;
  };
  // Variants with data; their plain-string form is refused.
  auto with_data = [&](std::string_view kind, auto read) -> Result<Frame> {
    if (!variant.has_data) {
      return std::unexpected(in.error_here("invalid type: unit variant, expected " + std::string(kind) + " variant"));
    }
    WREN_TRY(Frame frame, read());
    WREN_TRY(in.end_variant());
    return frame;
  };
  // Builds the reader for a newtype variant carrying text: read the string, then wrap it with
  // `make`.
  auto text_of = [&](auto make) {
    return [&in, make]() -> Result<Frame> {
      WREN_TRY(auto text, in.read_string());
      return make(std::move(text));
    };
  };
  // The variant is chosen by exact name; the result is held rather than returned, so `finish` runs
  // only after a success.
  Result<Frame> frame = [&]() -> Result<Frame> {
    const std::string& name = variant.name;
    if (name == "Ready") return unit(FrameReady{});
    if (name == "End") return unit(FrameEnd{});
    if (name == "Record") {
      return with_data("struct", [&]() -> Result<Frame> { return record_from_document<FrameRecord>(in); });
    }
    if (name == "Gap") {
      return with_data("newtype", [&]() -> Result<Frame> {
        WREN_TRY(auto count, in.read_u64());
        return FrameGap{count};
      });
    }
    if (name == "Issue") return with_data("newtype", text_of([](std::string t) -> Frame { return FrameIssue{std::move(t)}; }));
    if (name == "Failed") return with_data("newtype", text_of([](std::string t) -> Frame { return FrameFailed{std::move(t)}; }));
    return std::unexpected(in.error_here("unknown variant `" + name +
                                         "`, expected one of `Ready`, `Record`, `Gap`, `Issue`, `Failed`, `End`"));
  }();
  if (!frame) return frame;
  // Anything after the frame on the line fails the whole read.
  WREN_TRY(in.finish());
  return frame;
}

// ---- writers ------------------------------------------------------------------------------------

void serialize_device(std::string& out, const Device& device) { write_record(out, device); }

void serialize_poll_record(std::string& out, const Record& record) { write_record(out, record); }

void serialize_record_members(std::string& out, const Record& record) { write_members(out, record); }

void serialize_recording_state(std::string& out, RecordingState state) {
  // A state outside these four cases writes nothing.
  switch (state) {
    case RecordingState::recording: out += "\"recording\""; return;
    case RecordingState::complete: out += "\"complete\""; return;
    case RecordingState::limit_reached: out += "\"limitReached\""; return;
    case RecordingState::failed: out += "\"failed\""; return;
  }
}

void serialize_recording_status(std::string& out, const RecordingStatus& status) { write_record(out, status); }

void serialize_poll_result(std::string& out, const PollResult& result) {
  // Grown once to a bound of the whole reply rather than doubling through it.
  std::size_t bound = out.size() + 256;
  for (const Record& record : result.records) bound += record.bytes.size() * 4 + 160;
  if (result.recording) bound += result.recording->directory.size() * 6 + 128;
  out.reserve(bound);
  write_record(out, result);
}

void serialize_virtual_pair(std::string& out, const VirtualPair& pair) { write_record(out, pair); }

void serialize_session_record(std::string& out, const DocumentRecord& record) { write_record(out, record); }

void serialize_session_file_head(std::string& out, const SessionFile& file) {
  // Every member but the last, the records, whose array is left open.
  constexpr std::size_t records = field_count<SessionFile> - 1;
  out += '{';
  write_members<SessionFile, records>(out, file);
  out += ",\"";
  out += std::get<records>(Table<SessionFile>::fields).key;
  out += "\":[";
}

void serialize_session_file(std::string& out, const SessionFile& file) { write_record(out, file); }

// Writes the tagged forms that `deserialize_frame` reads: unit variants as a bare string, the
// others as a one-key object.
void serialize_frame(std::string& out, const Frame& frame) {
  struct Writer {
    std::string& out;
    void operator()(const FrameReady&) const { out += "\"Ready\""; }
    void operator()(const FrameEnd&) const { out += "\"End\""; }
    void operator()(const FrameRecord& record) const {
      out += "{\"Record\":";
      write_record(out, record);
      out += '}';
    }
    void operator()(const FrameGap& gap) const {
      out += "{\"Gap\":";
      json::write_u64(out, gap.count);
      out += '}';
    }
    void operator()(const FrameIssue& issue) const { text("Issue", issue.text); }
    void operator()(const FrameFailed& failed) const { text("Failed", failed.text); }
    void text(std::string_view variant, const std::string& value) const {
      out += "{\"";
      out += variant;
      out += "\":";
      json::write_string(out, value);
      out += '}';
    }
  };
  std::visit(Writer{out}, frame);
}

}  // namespace wren
