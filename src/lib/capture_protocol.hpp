#pragma once

// The capture pipe's protocol between the desktop program and the companion `tapline`: the pipe's
// name (the prefix and a random token), the companion's messages to the desktop program (one JSON
// frame line each) and the one message back, the stop byte. Both ends and the tests take them
// from here. The frame readers and writers live with the other records' JSON forms (records.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/payload.hpp"
#include "base/result.hpp"

namespace wren {

// A pipe is named this prefix followed by the start's token.
inline constexpr std::string_view capture_pipe_name_prefix = "Wrenport-USBPcap-";
// The desktop program's only message: stop capturing, send what is left, then `End`.
inline constexpr std::uint8_t capture_stop_byte = 'S';

// The messages of the capture pipe from the companion to the desktop program, one line each.
struct FrameReady {
  bool operator==(const FrameReady&) const = default;
};
// One captured transfer: `tx` true for "TX", false for "RX".
struct FrameRecord {
  std::uint64_t sequence = 0;
  double elapsed = 0.0;
  bool tx = false;
  Payload bytes;
  std::uint64_t transferred = 0;
  std::optional<std::uint32_t> status;
  bool operator==(const FrameRecord&) const = default;
};
// The companion ring's cumulative count of discarded records.
struct FrameGap {
  std::uint64_t count = 0;
  bool operator==(const FrameGap&) const = default;
};
struct FrameIssue {
  std::string text;
  bool operator==(const FrameIssue&) const = default;
};
struct FrameFailed {
  std::string text;
  bool operator==(const FrameFailed&) const = default;
};
struct FrameEnd {
  bool operator==(const FrameEnd&) const = default;
};
// The variants in their fixed order.
using Frame = std::variant<FrameReady, FrameRecord, FrameGap, FrameIssue, FrameFailed, FrameEnd>;

// Reads one frame line (without its line feed): the tagged forms `serialize_frame` writes, plus
// whitespace, unknown `Record` keys, a missing `status`, the array form of `Record`'s data and
// {"Ready":null} / {"End":null}. Errors are followed by " at line L column C".
[[nodiscard]] Result<Frame> deserialize_frame(std::string_view line);

// One frame line's JSON, without the line feed.
void serialize_frame(std::string& out, const Frame& frame);

}  // namespace wren
