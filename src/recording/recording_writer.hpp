#pragma once

// The recording writer: a thread "wren-recording" that takes a session's recording events from its
// queue and writes them as JSON Lines into numbered, size-limited part files inside a new folder
// "Wrenport-XXXXXX", keeping a shared `RecordingStatus` up to date.
//
// Ownership: `start_recording` returns the `Recorder` that the session's `TrafficBuffer` holds; the
// writer thread owns its folder, its open part and the queue's receiving end. The `os::Files`
// given to `start_recording` must outlive the recording (until the `Recorder` is finished).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "lib/records.hpp"
#include "os/files.hpp"
#include "os/random.hpp"
#include "recording/traffic_buffer.hpp"

namespace wren {

inline constexpr std::string_view recording_limits_text =
    "File size must be 1 to 4,096 MiB. Total size must be at least one file and at most 1,048,576 MiB.";
inline constexpr std::string_view record_too_large_text = "A record is larger than the configured file size.";
inline constexpr std::size_t part_write_buffer_size = 8192;

// The data of every part's first line; all parts of one recording differ only in `part`.
struct RecordingHeader {
  std::uint32_t version = 1;
  std::string port;
  std::string identity;
  std::string source;  // "control" or "monitor"
  std::uint64_t started_unix_ms = 0;
  std::uint64_t part = 0;
};

// Checks the limits, creates the recording folder inside the canonical form of the chosen folder
// and starts the writer thread. `source` is "control" or "monitor". Called by the session starts
// under the `SerialState` lock. Errors: the limits text, "Could not access the recording folder.
// {err}", "Could not create a recording folder. {err}", "Could not start the recording writer.
// {err}" (the new folder is then removed again).
[[nodiscard]] Result<Recorder> start_recording(os::Files& files, os::Random& random, const RecordingOptions& options,
                                               const Device& device, std::string_view source);

// The name of part `number`: "part-000001.jsonl" (more digits above 999999).
[[nodiscard]] std::string part_file_name(std::uint64_t number);

// Append one line's compact JSON object (without its line feed).
void serialize_recording_header(std::string& out, const RecordingHeader& header);
void serialize_recording_event(std::string& out, const RecordingEvent& event);

}  // namespace wren
