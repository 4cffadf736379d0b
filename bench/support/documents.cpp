/*
 * Builds the benchmarks' inputs: random payload bytes, the largest session document, and two
 * re-spacings of compact JSON text. Both re-spacings share one pass that copies strings unchanged
 * and hands every other character, with its nesting depth, to a callback for each style.
 */
#include "support/documents.hpp"

#include <string>
#include <string_view>

namespace wren::bench {

std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  // Each byte keeps the low 8 bits of one generator draw.
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

SessionFile maximal_document() {
  SessionFile file{1, "monitor", "COM12", std::string(2048, 'I'), std::string(40, 'T'), 7, 9, {}};
  // The first record takes what the even split leaves, so the sizes sum to the total exactly: 10
  // bytes over 3 records gives share 3, remainder 1, and sizes 4, 3, 3.
  const std::size_t share = session_max_total_bytes / session_max_records;
  const std::size_t remainder = session_max_total_bytes - share * session_max_records;
  for (std::uint64_t sequence = 1; sequence <= session_max_records; ++sequence) {
    const std::size_t size = share + (sequence == 1 ? remainder : 0);
    file.records.push_back(DocumentRecord{sequence, static_cast<double>(sequence) * 1.25, sequence % 2 ? "TX" : "RX",
                                          std::vector<std::uint8_t>(size, 0xFF), 0u, size});
  }
  return file;
}

namespace {

// Rewrites `compact`, calling `separator(out, c, depth)` for each ',' ':' '{' '[' '}' ']' outside
// strings; empty containers stay as they are.
template <class Separator>
std::string respaced(std::string_view compact, Separator separator) {
  std::string out;
  out.reserve(compact.size() * 2);
  std::size_t depth = 0;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (c == '"') {
      const std::size_t start = i;
      // Skips the character after each backslash, so an escaped quote does not end the string.
      for (++i; compact[i] != '"'; ++i) i += compact[i] == '\\' ? 1 : 0;
      out.append(compact.substr(start, i + 1 - start));
      continue;
    }
    const bool empty = (c == '[' || c == '{') && i + 1 < compact.size() && (compact[i + 1] == ']' || compact[i + 1] == '}');
    if (empty) {
      out.append(compact.substr(i, 2));
      ++i;
      continue;
    }
    // Both openers and closers change the depth before the callback, so '[' sees the depth of its
    // contents and ']' the depth it returns to.
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') --depth;
    // Digits, letters and every other character outside strings reach the callback too, so each
    // callback must append `c` itself.
    separator(out, c, depth);
  }
  return out;
}

}  // namespace

std::string python_spaced(std::string_view compact) {
  return respaced(compact, [](std::string& out, char c, std::size_t) {
    out += c;
    if (c == ',' || c == ':') out += ' ';
  });
}

std::string pretty_printed(std::string_view compact) {
  return respaced(compact, [](std::string& out, char c, std::size_t depth) {
    const auto new_line = [&out](std::size_t level) { out.append("\n").append(2 * level, ' '); };
    // Traced on {"a":[1,2]}: '{', then "a": [ on a line indented 2, then 1, and 2 on lines
    // indented 4, then ']' indented 2 and '}' at 0.
    if (c == ']' || c == '}') new_line(depth);
    out += c;
    if (c == ':') out += ' ';
    if (c == ',' || c == '[' || c == '{') new_line(depth);
  });
}

}  // namespace wren::bench
