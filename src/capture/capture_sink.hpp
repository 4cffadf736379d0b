#pragma once

// Where every Monitor back end puts what it captures: the session's traffic buffer, whose lock each
// call takes once and never while the back end waits. An unusable lock drops what was given; the
// session's next poll reports the lock.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/poison_mutex.hpp"
#include "recording/traffic_buffer.hpp"

namespace wren {

// Stores one traffic record; false when the lock was unusable and the record dropped.
bool capture_record(PoisonMutex<TrafficBuffer>& buffer, std::uint64_t sequence, double elapsed_ms, Direction direction,
                    std::span<const std::uint8_t> bytes, std::uint64_t transferred, std::optional<std::uint32_t> status);

// Stores the capture's cumulative loss count.
void capture_gap(PoisonMutex<TrafficBuffer>& buffer, std::uint64_t count);

// Stores `text` as the session's issue.
void capture_issue(PoisonMutex<TrafficBuffer>& buffer, std::string_view text);

}  // namespace wren
