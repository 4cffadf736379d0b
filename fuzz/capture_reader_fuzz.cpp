// Lines of the capture reader: a record line that decodes keeps every rule, and its canonical form
// decodes to the same record; the same bytes read as the reader's two streams (in pieces of any
// size) reach the traffic buffer without failing.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "capture/monitor.hpp"

namespace {

// Serves a fixed text in pieces of a fixed size, like a pipe.
class MemoryPipe final : public wren::os::PipeReader {
 public:
  MemoryPipe(std::string_view text, std::size_t piece) : text_(text), piece_(piece) {}

  wren::os::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min({piece_, buffer.size(), text_.size()});
    std::copy_n(text_.begin(), n, buffer.begin());
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
  std::size_t piece_;
};

std::string canonical_line(const wren::ReaderRecord& record) {
  char number[64];
  std::string line = std::to_string(record.sequence) + ' ';
  line.append(number, std::to_chars(number, number + sizeof number, record.elapsed).ptr);
  line += record.direction == wren::Direction::tx ? " TX " : " RX ";
  line += std::to_string(record.transferred) + '/' + std::to_string(record.bytes.size()) + " status=";
  line.append(number, std::to_chars(number, number + sizeof number, record.status, 16).ptr);
  for (std::uint8_t byte : record.bytes) {
    line += ' ';
    line += "0123456789abcdef"[byte >> 4];
    line += "0123456789abcdef"[byte & 15];
  }
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto record = wren::parse_capture_record_line(text)) {
    if (record->sequence == 0 || !std::isfinite(record->elapsed) || record->elapsed < 0) std::abort();
    if (record->bytes.size() > wren::capture_reader_max_payload || record->bytes.size() > record->transferred) {
      std::abort();
    }
    const auto again = wren::parse_capture_record_line(canonical_line(*record));
    if (!again || !(*again == *record)) std::abort();
  }
  if (const auto count = wren::parse_capture_gap_line(text)) {
    if (text.find("Capture gap: ") != 0) std::abort();
  }
  (void)wren::map_capture_reader_message(text);

  const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 64;
  auto buffer = wren::new_traffic_buffer(std::nullopt);
  MemoryPipe output(text, piece);
  wren::capture_reader_output_loop(output, *buffer);
  auto [sender, receiver] = wren::make_channel<wren::CaptureStartResult>(1);
  MemoryPipe errors(text, piece);
  wren::capture_reader_status_loop(errors, sender, *buffer);
  if (!receiver.try_recv()) std::abort();  // the first line always decides the start
  return 0;
}
