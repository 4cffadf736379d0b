// The usbmon translation: any event stream, cut into reads at any places (the first byte chooses
// the cut), gives the same pcap stream as in one piece, and that stream is always one the capture
// parser accepts (its only complaint can be about writes it cannot track).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "os/linux/usbmon_pcap.hpp"
#include "capture/usbpcap.hpp"

namespace {

std::vector<std::uint8_t> translate(std::span<const std::uint8_t> events, std::size_t piece, bool& whole) {
  wren::os::UsbmonPcapTranslator translator;
  wren::os::UsbmonPcapTranslator::AddressFilter filter{};
  filter[0] = 1 << 5;
  std::vector<std::uint8_t> out;
  translator.start_filtering(filter, out);
  whole = true;
  for (std::size_t at = 0; at < events.size() && whole; at += piece) {
    whole = translator.feed(events.subspan(at, std::min(piece, events.size() - at)), out);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0];
  const std::span<const std::uint8_t> events(data + 1, size - 1);
  bool whole_in_pieces = false;
  bool whole_at_once = false;
  const auto in_pieces = translate(events, piece, whole_in_pieces);
  const auto at_once = translate(events, events.size() + 1, whole_at_once);
  if (whole_in_pieces != whole_at_once || in_pieces != at_once) std::abort();

  auto buffer = wren::new_traffic_buffer(std::nullopt);
  for (const std::uint8_t bulk_in : {0x81, 0x82, 0x83}) {
    wren::UsbpcapStreamParser parser(5, static_cast<std::uint8_t>(bulk_in & 0x7F), bulk_in, buffer);
    if (auto parsed = parser.feed(at_once); !parsed && parsed.error() != wren::usbpcap_pending_writes_text) std::abort();
  }
  return 0;
}
