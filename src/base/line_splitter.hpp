#pragma once

// Complete lines out of a byte stream that arrives in pieces (a pipe read a block at a time).
// A line ends at a line feed, which is not part of it; with `strip_carriage_return` one carriage
// return before the feed goes too. The bytes after the last feed wait for more; `take_rest` hands them
// out when the stream ends. Each byte is scanned for a feed once, however the stream is cut, and the
// bytes of lines already handed out are dropped when more arrive, so the cost stays linear.
// Not shared between threads.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wren {

struct LineSplitterOptions {
  bool strip_carriage_return = false;
  // The most bytes that may wait unhandled after a `feed`.
  std::size_t limit = std::numeric_limits<std::size_t>::max();
};

class LineSplitter {
 public:
  LineSplitter() = default;
  explicit LineSplitter(LineSplitterOptions options) : options_(options) {}

  // Adds bytes read. False when the bytes waiting (lines not yet handed out and the unfinished
  // line) now exceed the limit; they are kept, and the caller ends the stream.
  bool feed(std::span<const std::uint8_t> bytes);

  // The next complete line, or none while no line feed waits. The view holds until the next call
  // of any member.
  [[nodiscard]] std::optional<std::string_view> next_line();

  // The bytes after the last line feed, taken out: a last line without one, or empty.
  [[nodiscard]] std::string take_rest();

 private:
  LineSplitterOptions options_;
  // Bytes not yet handed out start at `line_start_`; no line feed lies before `scanned_`.
  std::string buffer_;
  std::size_t line_start_ = 0;
  std::size_t scanned_ = 0;
};

}  // namespace wren
