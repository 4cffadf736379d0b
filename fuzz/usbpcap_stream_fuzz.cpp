// The capture stream parser: any stream, cut into reads at any places (the first two bytes choose
// the cut), gives the same records, issue and outcome as the same stream in one piece.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "capture/usbpcap.hpp"

namespace {

struct Outcome {
  std::vector<wren::Record> records;
  std::optional<std::string> issue;
  std::optional<std::string> failure;
  bool clean = false;
  bool operator==(const Outcome&) const = default;
};

Outcome parse(std::span<const std::uint8_t> stream, std::size_t piece) {
  auto buffer = wren::new_traffic_buffer(std::nullopt);
  wren::UsbpcapStreamParser parser(5, 0x04, 0x83, buffer);
  Outcome outcome;
  for (std::size_t at = 0; at < stream.size() && !outcome.failure; at += piece) {
    if (auto fed = parser.feed(stream.subspan(at, std::min(piece, stream.size() - at))); !fed) outcome.failure = fed.error();
  }
  outcome.clean = !outcome.failure && parser.clean_end();  // meaningless once parsing failed
  if (!buffer->with_locked([&](wren::TrafficBuffer& traffic) {
        outcome.records = traffic.drain_buffer(wren::traffic_ring_capacity, false).records;
        outcome.issue = traffic.issue();
      })) {
    std::abort();
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + (static_cast<std::size_t>(data[0]) | static_cast<std::size_t>(data[1]) << 8);
  const std::span<const std::uint8_t> stream(data + 2, size - 2);
  if (!(parse(stream, piece) == parse(stream, stream.size() + 1))) std::abort();
  return 0;
}
