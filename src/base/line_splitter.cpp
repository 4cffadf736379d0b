/*
 * Splits a stream with one growing buffer and two offsets. `feed` drops handed-out lines and then
 * appends. `next_line` searches from `scanned_` so no byte is checked twice. `take_rest` drains
 * what follows the last feed and resets both offsets.
 */
#include "base/line_splitter.hpp"

namespace wren {

bool LineSplitter::feed(std::span<const std::uint8_t> bytes) {
  // The bytes of the lines already handed out go before the buffer grows.
  buffer_.erase(0, line_start_);
  scanned_ -= line_start_;
  line_start_ = 0;
  buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return buffer_.size() <= options_.limit;
}

std::optional<std::string_view> LineSplitter::next_line() {
  // The search starts at `scanned_`, not `line_start_`, because the bytes between them were
  // already searched by an earlier call that found no feed.
  const std::size_t end = buffer_.find('\n', scanned_);
  if (end == std::string::npos) {
    // Marking the whole buffer as searched keeps the next call from reading these bytes again.
    scanned_ = buffer_.size();
    return std::nullopt;
  }
  std::string_view line = std::string_view(buffer_).substr(line_start_, end - line_start_);
  if (options_.strip_carriage_return && line.ends_with('\r')) line.remove_suffix(1);
  line_start_ = end + 1;
  scanned_ = line_start_;
  return line;
}

std::string LineSplitter::take_rest() {
  std::string rest = buffer_.substr(line_start_);
  buffer_.clear();
  line_start_ = 0;
  scanned_ = 0;
  return rest;
}

}  // namespace wren
