#include "lib/records.hpp"

#include <array>
#include <concepts>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace wren {

namespace {

using json::DocumentReader;
using json::Value;

// ---- the shapes of the records ----------------------------------------------------------------

// A record's name and keys in declaration order; `optional` marks the keys that may be absent
// from the object form (bit i for key i).
struct RecordShape {
  std::string_view name;
  std::span<const std::string_view> keys;
  std::uint32_t optional = 0;

  [[nodiscard]] int index_of(std::string_view key) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return static_cast<int>(i);
    }
    return -1;
  }
  [[nodiscard]] std::string expected() const { return "struct " + std::string(name); }
  [[nodiscard]] std::string missing(std::uint32_t seen) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::uint32_t bit = std::uint32_t{1} << i;
      if ((seen & bit) == 0 && (optional & bit) == 0) return "missing field `" + std::string(keys[i]) + "`";
    }
    return {};
  }
  [[nodiscard]] std::string too_short(std::size_t length) const {
    return "invalid length " + std::to_string(length) + ", expected struct " + std::string(name) + " with " +
           std::to_string(keys.size()) + " elements";
  }
};

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

constexpr std::array<std::string_view, 3> kDeviceKeys{"name", "label", "identity"};
constexpr std::array<std::string_view, 5> kSettingsKeys{"baud", "dataBits", "parity", "stopBits", "flowControl"};
constexpr std::array<std::string_view, 3> kRecordingOptionsKeys{"directory", "fileMib", "totalMib"};
constexpr std::array<std::string_view, 6> kRecordKeys{"sequence", "elapsedMs", "direction",
                                                      "bytes",    "status",    "transferred"};
constexpr std::array<std::string_view, 6> kFrameRecordKeys{"sequence", "elapsed",     "tx",
                                                           "bytes",    "transferred", "status"};
constexpr std::array<std::string_view, 8> kSessionFileKeys{"version",   "source",  "port",      "identity",
                                                           "startedAt", "dropped", "discarded", "records"};

template <class R>
struct Shape;
template <>
struct Shape<Device> {
  static constexpr RecordShape value{"Device", kDeviceKeys};
};
template <>
struct Shape<Settings> {
  static constexpr RecordShape value{"Settings", kSettingsKeys};
};
template <>
struct Shape<RecordingOptions> {
  static constexpr RecordShape value{"RecordingOptions", kRecordingOptionsKeys};
};
template <>
struct Shape<DocumentRecord> {
  static constexpr RecordShape value{"Record", kRecordKeys, 0b110000};
};
template <>
struct Shape<FrameRecord> {
  static constexpr RecordShape value{"variant Frame::Record", kFrameRecordKeys, 0b100000};
};
template <>
struct Shape<SessionFile> {
  static constexpr RecordShape value{"SessionFile", kSessionFileKeys};
};

// ---- field values ---------------------------------------------------------------------------

// The command path's source of one field value: a member of the argument value (a parsed tree
// or the text itself), read with the same calls as the document reader offers.
template <class V>
struct ValueField {
  const V& value;

  Result<std::string> read_string() const { return json::read_string(value); }
  Result<std::string> read_path_string() const { return json::read_path_string(value); }
  Result<std::uint8_t> read_u8() const { return json::read_u8(value); }
  Result<std::uint32_t> read_u32() const { return json::read_u32(value); }
  Result<std::uint64_t> read_u64() const { return json::read_u64(value); }
  Result<double> read_f64() const { return json::read_f64(value); }
  Result<std::optional<std::uint32_t>> read_optional_u32() const {
    if (value.is_null()) return std::nullopt;
    return json::read_u32(value);
  }
  Result<std::optional<std::uint64_t>> read_optional_u64() const {
    if (value.is_null()) return std::nullopt;
    return json::read_u64(value);
  }
  Result<void> read_bytes(std::vector<std::uint8_t>& out) const {
    WREN_TRY(auto bytes, json::read_bytes(value));
    out = std::move(bytes);
    return {};
  }
};

// The two command-path sources seen alike: an object's members in ascending key order (each key
// once) and an array's elements, or nothing when the value is neither.
const json::Object* members_of(const Value& value) { return value.get_if<json::Object>(); }
const json::Array* elements_of(const Value& value) { return value.get_if<json::Array>(); }
std::optional<std::vector<std::pair<std::string, json::TextValue>>> members_of(const json::TextValue& value) {
  if (value.kind() != json::TextValue::Kind::object) return std::nullopt;
  return value.members();
}
std::optional<std::vector<json::TextValue>> elements_of(const json::TextValue& value) {
  if (value.kind() != json::TextValue::Kind::array) return std::nullopt;
  return value.elements();
}

template <class T>
Result<void> assign(T& field, Result<T> read) {
  // Not through WREN_TRY: inlined into the frame reader, g++ 12 then warns that the value may be
  // read uninitialised.
  if (!read) return std::unexpected(std::move(read.error()));
  field = std::move(*read);
  return {};
}

template <class In>
Result<void> read_field(In& in, Device& device, std::size_t index) {
  switch (index) {
    case 0: return assign(device.name, in.read_string());
    case 1: return assign(device.label, in.read_string());
    default: return assign(device.identity, in.read_string());
  }
}

template <class In>
Result<void> read_field(In& in, Settings& settings, std::size_t index) {
  switch (index) {
    case 0: return assign(settings.baud, in.read_u32());
    case 1: return assign(settings.data_bits, in.read_u8());
    case 2: return assign(settings.parity, in.read_string());
    case 3: return assign(settings.stop_bits, in.read_u8());
    default: return assign(settings.flow_control, in.read_string());
  }
}

template <class In>
Result<void> read_field(In& in, RecordingOptions& options, std::size_t index) {
  switch (index) {
    case 0: return assign(options.directory, in.read_path_string());
    case 1: return assign(options.file_mib, in.read_u64());
    default: return assign(options.total_mib, in.read_u64());
  }
}

template <class In>
Result<void> read_field(In& in, DocumentRecord& record, std::size_t index) {
  switch (index) {
    case 0: return assign(record.sequence, in.read_u64());
    case 1: return assign(record.elapsed_ms, in.read_f64());
    case 2: return assign(record.direction, in.read_string());
    case 3: return in.read_bytes(record.bytes);
    case 4: return assign(record.status, in.read_optional_u32());
    default: return assign(record.transferred, in.read_optional_u64());
  }
}

template <class In>
Result<void> read_field(In& in, FrameRecord& record, std::size_t index) {
  switch (index) {
    case 0: return assign(record.sequence, in.read_u64());
    case 1: return assign(record.elapsed, in.read_f64());
    case 2: return assign(record.tx, in.read_bool());
    case 3: return in.read_bytes(record.bytes);
    case 4: return assign(record.transferred, in.read_u64());
    default: return assign(record.status, in.read_optional_u32());
  }
}

// A checked argument text read in its own order, as a document is read, except that a repeated key
// keeps its last value. For a value that reads without any error this gives what the command
// path's order of keys gives: each key's last value is the one kept either way. On any error the
// command path reads the value again, since its order decides which error is reported.
class ArgumentReader : public DocumentReader {
 public:
  using DocumentReader::DocumentReader;
};

template <class V>
Result<void> read_session_records(ValueField<V> in, std::vector<DocumentRecord>& records);
template <std::derived_from<DocumentReader> In>
Result<void> read_session_records(In& in, std::vector<DocumentRecord>& records);

template <class In>
Result<void> read_field(In& in, SessionFile& file, std::size_t index) {
  switch (index) {
    case 0: return assign(file.version, in.read_u32());
    case 1: return assign(file.source, in.read_string());
    case 2: return assign(file.port, in.read_string());
    case 3: return assign(file.identity, in.read_string());
    case 4: return assign(file.started_at, in.read_string());
    case 5: return assign(file.dropped, in.read_u64());
    case 6: return assign(file.discarded, in.read_u64());
    default: return read_session_records(in, file.records);
  }
}

// ---- the two record walkers ----------------------------------------------------------------

// Command path: the object's keys in ascending order, or the array form.
template <class R, class V>
Result<R> record_from_value(const V& value) {
  const RecordShape& shape = Shape<R>::value;
  R record{};
  if (const auto object = members_of(value)) {
    std::uint32_t seen = 0;
    for (const auto& [key, member] : *object) {
      const int index = shape.index_of(key);
      if (index < 0) continue;
      const std::uint32_t bit = std::uint32_t{1} << index;
      if ((seen & bit) != 0) return std::unexpected(duplicate_field(key));
      seen |= bit;
      ValueField<V> in{member};
      WREN_TRY(read_field(in, record, static_cast<std::size_t>(index)));
    }
    if (std::string missing = shape.missing(seen); !missing.empty()) return std::unexpected(std::move(missing));
    return record;
  }
  if (const auto array = elements_of(value)) {
    for (std::size_t i = 0; i < shape.keys.size(); ++i) {
      if (i == array->size()) return std::unexpected(shape.too_short(i));
      ValueField<V> in{(*array)[i]};
      WREN_TRY(read_field(in, record, i));
    }
    if (array->size() > shape.keys.size()) {
      return std::unexpected("invalid length " + std::to_string(array->size()) + ", expected fewer elements in array");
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
  WREN_TRY(auto opened, in.begin_record(shape.expected()));
  R record{};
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
        seen |= bit;
      }
      WREN_TRY(in.colon());
      WREN_TRY(index < 0 ? in.skip_value() : read_field(in, record, static_cast<std::size_t>(index)));
    }
    WREN_TRY(in.end_object());
    if (std::string missing = shape.missing(seen); !missing.empty()) {
      return std::unexpected(in.error_here(missing));
    }
    return record;
  }
  for (std::size_t i = 0; i < shape.keys.size(); ++i) {
    WREN_TRY(auto more, in.next_element(state));
    if (!more) {
      WREN_TRY(in.end_array());
      return std::unexpected(in.error_here(shape.too_short(i)));
    }
    WREN_TRY(read_field(in, record, i));
  }
  WREN_TRY(in.end_array());
  return record;
}

template <class V>
Result<void> read_session_records(ValueField<V> in, std::vector<DocumentRecord>& records) {
  const auto array = elements_of(in.value);
  if (!array) return std::unexpected("invalid type: " + json::describe_found(in.value) + ", expected a sequence");
  records.clear();
  records.reserve(array->size());
  for (const V& element : *array) {
    WREN_TRY(auto record, record_from_value<DocumentRecord>(element));
    records.push_back(std::move(record));
  }
  return {};
}

template <std::derived_from<DocumentReader> In>
Result<void> read_session_records(In& in, std::vector<DocumentRecord>& records) {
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
Result<R> record_from_text(const json::TextValue& value) {
  ArgumentReader in(value.text());
  if (auto quick = record_from_document<R>(in); quick && in.finish()) return quick;
  return record_from_value<R>(value);
}

// ---- writing helpers ------------------------------------------------------------------------

void write_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

template <class T>
void write_optional_u64(std::string& out, const std::optional<T>& value) {
  if (value) {
    json::write_u64(out, *value);
  } else {
    out += "null";
  }
}

void write_optional_string(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    json::write_string(out, *value);
  } else {
    out += "null";
  }
}

}  // namespace

const char* direction_text(Direction direction) { return direction == Direction::tx ? "TX" : "RX"; }

// ---- readers ------------------------------------------------------------------------------------

Result<Device> device_from_json(const json::Value& value) { return record_from_value<Device>(value); }
Result<Device> device_from_json(const json::TextValue& value) { return record_from_text<Device>(value); }

Result<Settings> settings_from_json(const json::Value& value) { return record_from_value<Settings>(value); }
Result<Settings> settings_from_json(const json::TextValue& value) { return record_from_text<Settings>(value); }

Result<RecordingOptions> recording_options_from_json(const json::Value& value) {
  return record_from_value<RecordingOptions>(value);
}
Result<RecordingOptions> recording_options_from_json(const json::TextValue& value) {
  return record_from_text<RecordingOptions>(value);
}

Result<DocumentRecord> record_from_json(const json::Value& value) {
  return record_from_value<DocumentRecord>(value);
}
Result<DocumentRecord> record_from_json(const json::TextValue& value) {
  return record_from_text<DocumentRecord>(value);
}

Result<SessionFile> session_file_from_json(const json::Value& value) {
  return record_from_value<SessionFile>(value);
}
Result<SessionFile> session_file_from_json(const json::TextValue& value) {
  return record_from_text<SessionFile>(value);
}

namespace {

std::optional<std::string> string_of(const Value& value) {
  if (const auto* text = value.get_if<std::string>()) return *text;
  return std::nullopt;
}
std::optional<std::string> string_of(const json::TextValue& value) {
  if (value.kind() != json::TextValue::Kind::string) return std::nullopt;
  return string_of(value.shallow());
}

template <class V>
Result<std::optional<MonitorBackend>> monitor_backend_from(const V& value) {
  if (value.is_null()) return std::nullopt;
  auto variant = [](const std::string& text) -> Result<MonitorBackend> {
    if (text == "usbPcap") return MonitorBackend::usb_pcap;
    if (text == "pro") return MonitorBackend::pro;
    return std::unexpected("unknown variant `" + text + "`, expected `usbPcap` or `pro`");
  };
  if (const auto text = string_of(value)) return variant(*text);
  if (const auto object = members_of(value)) {
    if (object->size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    const auto& [key, unit] = object->front();
    WREN_TRY(auto backend, variant(key));
    if (!unit.is_null()) return std::unexpected("invalid type: " + json::describe_found(unit) + ", expected unit");
    return backend;
  }
  return std::unexpected("invalid type: " + json::describe_found(value) + ", expected string or map");
}

}  // namespace

Result<std::optional<MonitorBackend>> deserialize_monitor_backend(const json::Value& value) {
  return monitor_backend_from(value);
}
Result<std::optional<MonitorBackend>> deserialize_monitor_backend(const json::TextValue& value) {
  return monitor_backend_from(value);
}

Result<SessionFile> deserialize_session_file(std::string_view bytes) {
  DocumentReader in(bytes);
  WREN_TRY(auto file, record_from_document<SessionFile>(in));
  WREN_TRY(in.finish());
  return file;
}

Result<Frame> deserialize_frame(std::string_view line) {
  DocumentReader in(line);
  WREN_TRY(auto variant, in.begin_variant("enum Frame"));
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
  auto text_of = [&](auto make) {
    return [&in, make]() -> Result<Frame> {
      WREN_TRY(auto text, in.read_string());
      return make(std::move(text));
    };
  };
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
  WREN_TRY(in.finish());
  return frame;
}

// ---- writers ------------------------------------------------------------------------------------

void serialize_device(std::string& out, const Device& device) {
  write_key(out.append("{"), "name");
  json::write_string(out, device.name);
  write_key(out.append(","), "label");
  json::write_string(out, device.label);
  write_key(out.append(","), "identity");
  json::write_string(out, device.identity);
  out += '}';
}

void serialize_poll_record(std::string& out, const Record& record) {
  out += '{';
  serialize_record_members(out, record);
  out += '}';
}

void serialize_record_members(std::string& out, const Record& record) {
  write_key(out, "sequence");
  json::write_u64(out, record.sequence);
  write_key(out.append(","), "elapsedMs");
  json::write_f64(out, record.elapsed_ms);
  write_key(out.append(","), "direction");
  json::write_string(out, direction_text(record.direction));
  write_key(out.append(","), "bytes");
  json::write_bytes(out, record.bytes);
  write_key(out.append(","), "status");
  write_optional_u64(out, record.status);
  write_key(out.append(","), "transferred");
  json::write_u64(out, record.transferred);
}

void serialize_recording_state(std::string& out, RecordingState state) {
  switch (state) {
    case RecordingState::recording: out += "\"recording\""; return;
    case RecordingState::complete: out += "\"complete\""; return;
    case RecordingState::limit_reached: out += "\"limitReached\""; return;
    case RecordingState::failed: out += "\"failed\""; return;
  }
}

void serialize_recording_status(std::string& out, const RecordingStatus& status) {
  write_key(out.append("{"), "directory");
  json::write_string(out, status.directory);
  write_key(out.append(","), "state");
  serialize_recording_state(out, status.state);
  write_key(out.append(","), "files");
  json::write_u64(out, status.files);
  write_key(out.append(","), "bytes");
  json::write_u64(out, status.bytes);
  write_key(out.append(","), "error");
  write_optional_string(out, status.error);
  out += '}';
}

void serialize_poll_result(std::string& out, const PollResult& result) {
  // Grown once to a bound of the whole reply rather than doubling through it.
  std::size_t bound = out.size() + 256;
  for (const Record& record : result.records) bound += record.bytes.size() * 4 + 160;
  if (result.recording) bound += result.recording->directory.size() * 6 + 128;
  out.reserve(bound);
  write_key(out.append("{"), "records");
  out += '[';
  for (std::size_t i = 0; i < result.records.size(); ++i) {
    if (i != 0) out += ',';
    serialize_poll_record(out, result.records[i]);
  }
  out += ']';
  write_key(out.append(","), "dropped");
  json::write_u64(out, result.dropped);
  write_key(out.append(","), "active");
  json::write_bool(out, result.active);
  write_key(out.append(","), "error");
  write_optional_string(out, result.error);
  write_key(out.append(","), "recording");
  if (result.recording) {
    serialize_recording_status(out, *result.recording);
  } else {
    out += "null";
  }
  out += '}';
}

void serialize_virtual_pair(std::string& out, const VirtualPair& pair) {
  write_key(out.append("{"), "simulator");
  serialize_device(out, pair.simulator);
  write_key(out.append(","), "peer");
  serialize_device(out, pair.peer);
  write_key(out.append(","), "ownership");
  write_optional_string(out, pair.ownership);
  out += '}';
}

void serialize_session_record(std::string& out, const DocumentRecord& record) {
  write_key(out.append("{"), "sequence");
  json::write_u64(out, record.sequence);
  write_key(out.append(","), "elapsedMs");
  json::write_f64(out, record.elapsed_ms);
  write_key(out.append(","), "direction");
  json::write_string(out, record.direction);
  write_key(out.append(","), "bytes");
  json::write_bytes(out, record.bytes);
  write_key(out.append(","), "status");
  write_optional_u64(out, record.status);
  write_key(out.append(","), "transferred");
  write_optional_u64(out, record.transferred);
  out += '}';
}

void serialize_session_file_head(std::string& out, const SessionFile& file) {
  write_key(out.append("{"), "version");
  json::write_u64(out, file.version);
  write_key(out.append(","), "source");
  json::write_string(out, file.source);
  write_key(out.append(","), "port");
  json::write_string(out, file.port);
  write_key(out.append(","), "identity");
  json::write_string(out, file.identity);
  write_key(out.append(","), "startedAt");
  json::write_string(out, file.started_at);
  write_key(out.append(","), "dropped");
  json::write_u64(out, file.dropped);
  write_key(out.append(","), "discarded");
  json::write_u64(out, file.discarded);
  write_key(out.append(","), "records");
  out += '[';
}

void serialize_session_file(std::string& out, const SessionFile& file) {
  serialize_session_file_head(out, file);
  for (std::size_t i = 0; i < file.records.size(); ++i) {
    if (i != 0) out += ',';
    serialize_session_record(out, file.records[i]);
  }
  out += session_file_tail;
}

void serialize_frame(std::string& out, const Frame& frame) {
  struct Writer {
    std::string& out;
    void operator()(const FrameReady&) const { out += "\"Ready\""; }
    void operator()(const FrameEnd&) const { out += "\"End\""; }
    void operator()(const FrameRecord& record) const {
      write_key(out.append("{\"Record\":{"), "sequence");
      json::write_u64(out, record.sequence);
      write_key(out.append(","), "elapsed");
      json::write_f64(out, record.elapsed);
      write_key(out.append(","), "tx");
      json::write_bool(out, record.tx);
      write_key(out.append(","), "bytes");
      json::write_bytes(out, record.bytes);
      write_key(out.append(","), "transferred");
      json::write_u64(out, record.transferred);
      write_key(out.append(","), "status");
      write_optional_u64(out, record.status);
      out += "}}";
    }
    void operator()(const FrameGap& gap) const {
      out += "{\"Gap\":";
      json::write_u64(out, gap.count);
      out += '}';
    }
    void operator()(const FrameIssue& issue) const { text("Issue", issue.text); }
    void operator()(const FrameFailed& failed) const { text("Failed", failed.text); }
    void text(std::string_view variant, const std::string& value) const {
      write_key(out.append("{"), variant);
      json::write_string(out, value);
      out += '}';
    }
  };
  std::visit(Writer{out}, frame);
}

}  // namespace wren
