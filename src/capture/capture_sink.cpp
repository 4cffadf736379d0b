/*
 * Wrappers that each make one `TrafficBuffer` call under its `PoisonMutex`. Only `capture_record`
 * passes on whether the call ran; the gap and issue calls discard it.
 */
#include "capture/capture_sink.hpp"

namespace wren {

bool capture_record(PoisonMutex<TrafficBuffer>& buffer, std::uint64_t sequence, double elapsed_ms, Direction direction,
                    std::span<const std::uint8_t> bytes, std::uint64_t transferred, std::optional<std::uint32_t> status) {
  // `with_locked` over a void lambda returns whether the lambda ran, which is false once the lock
  // is poisoned.
  return buffer.with_locked(
      [&](TrafficBuffer& traffic) { traffic.push_record(sequence, elapsed_ms, direction, bytes, transferred, status); });
}

void capture_gap(PoisonMutex<TrafficBuffer>& buffer, std::uint64_t count) {
  (void)buffer.with_locked([&](TrafficBuffer& traffic) { traffic.note_capture_gap(count); });
}

void capture_issue(PoisonMutex<TrafficBuffer>& buffer, std::string_view text) {
  (void)buffer.with_locked([&](TrafficBuffer& traffic) { traffic.post_issue(text); });
}

}  // namespace wren
