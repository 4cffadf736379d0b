#pragma once

// The records exchanged with the front end, with their JSON readers (command path) and writers.
// Each record's keys are written once, in the field table that drives both (records.cpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_text_value.hpp"
#include "base/payload.hpp"
#include "base/result.hpp"

namespace wren {

struct Device {
  std::string name;      // "COM" and its number
  std::string label;     // display text
  std::string identity;  // device instance id
  bool operator==(const Device&) const = default;
};

struct Settings {
  std::uint32_t baud = 0;
  std::uint8_t data_bits = 0;
  std::string parity;
  std::uint8_t stop_bits = 0;
  std::string flow_control;
  bool operator==(const Settings&) const = default;
};

struct RecordingOptions {
  std::string directory;
  std::uint64_t file_mib = 0;
  std::uint64_t total_mib = 0;
  bool operator==(const RecordingOptions&) const = default;
};

enum class Direction : std::uint8_t { tx, rx };
[[nodiscard]] const char* direction_text(Direction direction);  // "TX" / "RX"

// A ring entry of the traffic buffer: direction one of the two constants, transferred always known.
// Copies share the payload's bytes.
struct Record {
  std::uint64_t sequence = 0;
  double elapsed_ms = 0.0;
  Direction direction = Direction::rx;
  Payload bytes;
  std::optional<std::uint32_t> status;
  std::uint64_t transferred = 0;
  bool operator==(const Record&) const = default;
};

// A record of a session document: direction as text, transferred optional.
struct DocumentRecord {
  std::uint64_t sequence = 0;
  double elapsed_ms = 0.0;
  std::string direction;
  std::vector<std::uint8_t> bytes;
  std::optional<std::uint32_t> status;
  std::optional<std::uint64_t> transferred;
  bool operator==(const DocumentRecord&) const = default;
};

enum class RecordingState : std::uint8_t { recording, complete, limit_reached, failed };

struct RecordingStatus {
  std::string directory;
  RecordingState state = RecordingState::recording;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::optional<std::string> error;
  bool operator==(const RecordingStatus&) const = default;
};

struct PollResult {
  std::vector<Record> records;
  std::uint64_t dropped = 0;
  bool active = false;
  std::optional<std::string> error;
  std::optional<RecordingStatus> recording;
};

// The Monitor's capture back ends; `capture/monitor_backends` starts each.
enum class MonitorBackend : std::uint8_t { usb_pcap, pro };

struct MonitorBackendName {
  MonitorBackend backend;
  std::string_view name;
};

// The JSON name of each back end, one row per `MonitorBackend` value in the enum's order; the rows
// are the back ends counted.
inline constexpr std::array monitor_backend_names{MonitorBackendName{MonitorBackend::usb_pcap, "usbPcap"},
                                                  MonitorBackendName{MonitorBackend::pro, "pro"}};
inline constexpr std::size_t monitor_backend_count = monitor_backend_names.size();

struct VirtualPair {
  Device simulator;
  Device peer;
  std::optional<std::string> ownership;  // 32 lowercase hex digits
};

struct SessionFile {
  std::uint32_t version = 0;
  std::string source;
  std::string port;
  std::string identity;
  std::string started_at;
  std::uint64_t dropped = 0;
  std::uint64_t discarded = 0;
  std::vector<DocumentRecord> records;
  bool operator==(const SessionFile&) const = default;
};

// Command-path readers of the value found under an argument's key, read straight from the checked
// argument text. Errors are the reader texts without position ("missing field `identity`",
// "invalid type: ..."); an object's keys are examined in ascending byte order, a repeated key read
// from its last value only.
[[nodiscard]] Result<Device> device_from_json(const json::TextValue& value);
[[nodiscard]] Result<Settings> settings_from_json(const json::TextValue& value);
[[nodiscard]] Result<RecordingOptions> recording_options_from_json(const json::TextValue& value);
[[nodiscard]] Result<std::optional<MonitorBackend>> deserialize_monitor_backend(const json::TextValue& value);
[[nodiscard]] Result<DocumentRecord> record_from_json(const json::TextValue& value);
[[nodiscard]] Result<SessionFile> session_file_from_json(const json::TextValue& value);

// Document-path reader of a session file's bytes: keys in document order, a repeated key refused,
// trailing whitespace allowed, errors followed by " at line L column C".
[[nodiscard]] Result<SessionFile> deserialize_session_file(std::string_view bytes);

// Writers: append the record's compact JSON text.
void serialize_device(std::string& out, const Device& device);
void serialize_poll_record(std::string& out, const Record& record);
// A traffic record's members (sequence to transferred) without the braces, for the forms that
// write them inside an object of their own (a recording's traffic line).
void serialize_record_members(std::string& out, const Record& record);
void serialize_recording_state(std::string& out, RecordingState state);
void serialize_recording_status(std::string& out, const RecordingStatus& status);
void serialize_poll_result(std::string& out, const PollResult& result);
void serialize_virtual_pair(std::string& out, const VirtualPair& pair);
void serialize_session_record(std::string& out, const DocumentRecord& record);
void serialize_session_file(std::string& out, const SessionFile& file);
// The same text in pieces, for writing it while it is produced: the head (everything before the
// first record, ending in "records":[), the records joined by ",", then the tail.
void serialize_session_file_head(std::string& out, const SessionFile& file);
inline constexpr std::string_view session_file_tail = "]}";

}  // namespace wren
