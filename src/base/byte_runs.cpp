#include "base/byte_runs.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace wren {

namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The bulk of a payload is a run ",d, dd,ddd" of plain byte values. From `p` (a ','), each ','
// with the whitespace and the value after it is taken while that value is 0 to 255 in one to
// three digits without a leading zero and is followed by ',' or ']'; `emit` gets each value.
// Answers where the run stops: at the ',' or ']' after the last value taken, so a general reader
// goes on from there as it would have after reading that value itself. Without branches on the
// digit count, which random payloads make unpredictable. This is the short form, for the last
// bytes of a text; `scan_byte_run` takes the bulk a window at a time.
template <class Emit>
const char* scan_byte_run_bytewise(const char* p, const char* end, Emit emit) {
  while (p != end && *p == ',') {
    const char* value_start = p + 1;
    while (value_start != end && is_space(static_cast<unsigned char>(*value_start))) ++value_start;
    // Each step looks at the four bytes from the value's start.
    if (end - value_start < 4) break;
    const auto* q = reinterpret_cast<const unsigned char*>(value_start);
    const unsigned d0 = q[0] - unsigned{'0'};
    const unsigned d1 = q[1] - unsigned{'0'};
    const unsigned d2 = q[2] - unsigned{'0'};
    const unsigned d3 = q[3] - unsigned{'0'};
    const bool one = d0 < 10;
    const bool two = one & (d1 < 10);
    const bool three = two & (d2 < 10);
    const unsigned digits = unsigned{one} + unsigned{two} + unsigned{three};
    const unsigned up_to_two = d0 * 10 + d1;
    const unsigned up_to_three = up_to_two * 10 + d2;
    // Multiplied by the flags rather than chosen by them, which compilers turn into branches.
    const unsigned value = d0 + (up_to_two - d0) * unsigned{two} + (up_to_three - up_to_two) * unsigned{three};
    const unsigned char after = q[digits];
    const bool plain = one & !(three & (d3 < 10)) & (value <= 255) & !((d0 == 0) & two) &
                       ((after == ',') | (after == ']'));
    if (!plain) break;
    emit(static_cast<std::uint8_t>(value));
    p = value_start + digits;
  }
  return p;
}

// Runs are classified 64 text bytes at a time, eight bytes to a word, into one bit a byte. The
// loop that walks the values then depends only on those bits, not on the loads of the bytes
// before it.
constexpr std::size_t kWindow = 64;

constexpr std::uint64_t kEachByte = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x8080808080808080;
constexpr std::uint64_t kLowBits = 0x7F7F7F7F7F7F7F7F;
constexpr std::uint32_t kEachByte32 = 0x01010101;

// The high bit of each byte of `word` that is zero (exact: no carries cross bytes).
std::uint64_t zero_bytes(std::uint64_t word) { return ~(((word & kLowBits) + kLowBits) | word) & kHighBits; }
// The high bit of each byte below 10.
std::uint64_t bytes_below_ten(std::uint64_t word) {
  return ~(((word & kLowBits) + kEachByte * (0x80 - 10)) | word) & kHighBits;
}
std::uint64_t digit_bytes(std::uint64_t word) { return bytes_below_ten(word ^ (kEachByte * '0')); }
std::uint64_t zero_digit_bytes(std::uint64_t word) { return zero_bytes(word ^ (kEachByte * '0')); }
std::uint64_t comma_bytes(std::uint64_t word) { return zero_bytes(word ^ (kEachByte * ',')); }
std::uint64_t space_bytes(std::uint64_t word) {
  return zero_bytes(word ^ (kEachByte * ' ')) | zero_bytes(word ^ (kEachByte * '\n')) |
         zero_bytes(word ^ (kEachByte * '\t')) | zero_bytes(word ^ (kEachByte * '\r'));
}

// Bit i set where byte i of the kWindow bytes at `p` passes `test`, which answers the high bit of
// each passing byte of a word.
template <std::uint64_t (*test)(std::uint64_t)>
std::uint64_t window_bits(const char* p) {
  static_assert(std::endian::native == std::endian::little, "byte 0 of a word is its lowest");
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < kWindow / 8; ++i) {
    std::uint64_t word = 0;
    std::memcpy(&word, p + 8 * i, 8);
    // The high bits gathered into eight, byte 0 lowest.
    bits |= (test(word) * 0x0002040810204081) >> 56 << (8 * i);
  }
  return bits;
}

// The bits below bit `count` (all of them for 64).
std::uint64_t bits_below(unsigned count) { return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1; }

// The least value written without a leading zero, by its count of digits, and how far above it
// a byte value goes.
constexpr std::array<unsigned, 4> kLeastOfDigits{0, 0, 10, 100};
constexpr std::array<unsigned, 4> kByteSpanOfDigits{0, 9, 89, 155};

// Sixteen text bytes as one vector of the compiler's, whose operations act on each byte (plain
// code for any target), and a comparison's answer: all ones in each byte that passed.
using Chunk = unsigned char __attribute__((vector_size(16)));
using ChunkTest = signed char __attribute__((vector_size(16)));

Chunk chunk_at(const char* p) {
  Chunk chunk;
  std::memcpy(&chunk, p, sizeof chunk);
  return chunk;
}

// Where the last comma of the kWindow bytes at `p` stands when every byte there is a digit, a
// comma or whitespace, whitespace only follows a comma and leads to a digit, every comma is
// followed by a digit or whitespace, no value has a leading zero (the two bytes after the window
// count), and that comma is not the first byte; else 0. `p` has kWindow + 2 bytes.
// `spaced` false checks a compact window only, at less cost.
template <bool spaced>
unsigned last_comma_of_plain_window(const char* p) {
  ChunkTest bad{};
  std::array<ChunkTest, kWindow / 16> commas{};
  const auto space = [](Chunk chunk) -> ChunkTest {
    if constexpr (spaced) return (chunk == ' ') | (chunk == '\n') | (chunk == '\t') | (chunk == '\r');
    return ChunkTest{};
  };
  const auto digit = [](Chunk chunk) -> ChunkTest { return static_cast<Chunk>(chunk - '0') < 10; };
  for (std::size_t i = 0; i < commas.size(); ++i) {
    const Chunk here = chunk_at(p + 16 * i);
    const Chunk next = chunk_at(p + 16 * i + 1);
    const Chunk after = chunk_at(p + 16 * i + 2);
    const ChunkTest comma = here == ',';
    const ChunkTest here_space = space(here);
    const ChunkTest next_space = space(next);
    const ChunkTest next_digit = digit(next);
    const ChunkTest separator = comma | here_space;
    bad |= ~(separator | digit(here)) | (separator & ~(next_digit | next_space)) | (~separator & next_space) |
           (separator & (next == '0') & digit(after));
    commas[i] = comma;
  }
  std::array<std::uint64_t, 2> halves{};
  std::memcpy(halves.data(), &bad, sizeof bad);
  if ((halves[0] | halves[1]) != 0) return 0;
  for (std::size_t i = commas.size(); i-- > 0;) {
    std::memcpy(halves.data(), &commas[i], sizeof commas[i]);
    for (std::size_t half = 2; half-- > 0;) {
      if (halves[half] != 0) {
        return static_cast<unsigned>(16 * i + 8 * half + (63 - std::countl_zero(halves[half])) / 8);
      }
    }
  }
  return 0;
}

}  // namespace

namespace {

// A value is taken in a window when it starts among its first 60 bytes, so that its four bytes can
// be read there.
constexpr unsigned kStarts = kWindow - 4;

// What one window of a run gave: `count` values, and `start`, the ',' or ']' after the last value
// taken or the ',' before the value refused. When `goes_on`, the window ended first and the run
// may go on from `start`.
struct WindowRun {
  std::size_t count = 0;
  unsigned start = 0;
  bool goes_on = false;
};

// The values of a compact window at `p` into `values`.
WindowRun compact_window(const char* p, std::uint8_t* values) {
  WindowRun run;
  // Every byte that is not a digit ends a value; the first one is the comma at `p`. A comma
  // among the first 60 bytes starts the next value here.
  std::uint64_t stops = ~window_bits<digit_bytes>(p);
  const std::uint64_t next_starts = window_bits<comma_bytes>(p) & bits_below(kStarts);
  for (;;) {
    stops &= stops - 1;
    const auto stop = static_cast<unsigned>(std::countr_zero(stops));
    const unsigned digits = stop - run.start - 1;
    if (digits - 1 >= 3) break;
    // The digits right-aligned in the low three bytes; subtracting '0' from every byte borrows
    // only above them.
    std::uint32_t text = 0;
    std::memcpy(&text, p + run.start + 1, 4);
    const std::uint32_t number = (text - kEachByte32 * '0') << (8 * (3 - digits)) & 0xFFFFFF;
    const unsigned value = (number & 0xFF) * 100 + (number >> 8 & 0xFF) * 10 + (number >> 16);
    // One digit, or no leading zero; at most 255.
    if (value - kLeastOfDigits[digits] > kByteSpanOfDigits[digits]) break;
    values[run.count] = static_cast<std::uint8_t>(value);
    if ((next_starts >> stop & 1) == 0) {
      // The run ends here, or goes on in the next window, or the value is not followed by ','
      // or ']' and is refused.
      if (p[stop] == ',' || p[stop] == ']') {
        ++run.count;
        run.start = stop;
      }
      break;
    }
    ++run.count;
    run.start = stop;
  }
  // Past the first 60 bytes the run may go on.
  run.goes_on = run.start >= kStarts;
  return run;
}

// The values of a window at `p` whose commas have whitespace after them into `values`.
WindowRun spaced_window(const char* p, std::uint8_t* values) {
  WindowRun run;
  const std::uint64_t digits = window_bits<digit_bytes>(p);
  const std::uint64_t spaces = window_bits<space_bytes>(p);
  for (;;) {
    // The value's first byte, past the whitespace after its comma.
    const unsigned first = run.start >= kStarts
                               ? kWindow
                               : run.start + 1 + static_cast<unsigned>(std::countr_zero(~spaces >> (run.start + 1)));
    if (first > kStarts) {
      run.goes_on = true;
      break;
    }
    const auto stop = static_cast<unsigned>(std::countr_zero(~digits & ~bits_below(first)));
    const unsigned count_of_digits = stop - first;
    if (count_of_digits - 1 >= 3) break;
    std::uint32_t text = 0;
    std::memcpy(&text, p + first, 4);
    const std::uint32_t number = (text - kEachByte32 * '0') << (8 * (3 - count_of_digits)) & 0xFFFFFF;
    const unsigned value = (number & 0xFF) * 100 + (number >> 8 & 0xFF) * 10 + (number >> 16);
    if (value - kLeastOfDigits[count_of_digits] > kByteSpanOfDigits[count_of_digits]) break;
    if (p[stop] != ',' && p[stop] != ']') break;
    values[run.count++] = static_cast<std::uint8_t>(value);
    run.start = stop;
    if (p[stop] == ']') break;
  }
  return run;
}

}  // namespace

const char* scan_byte_run(const char* p, const char* end, std::vector<std::uint8_t>& out) {
  while (static_cast<std::size_t>(end - p) >= kWindow && *p == ',') {
    // Written in place: values gathered elsewhere and copied would be read back before their
    // single-byte stores have landed. A value and its comma take two bytes at least.
    const std::size_t size = out.size();
    out.resize(size + kWindow / 2);
    // The layout of a run is the same throughout, so its first separator tells which it is.
    const WindowRun run = is_space(static_cast<unsigned char>(p[1])) ? spaced_window(p, out.data() + size)
                                                                      : compact_window(p, out.data() + size);
    out.resize(size + run.count);
    if (!run.goes_on) return p + run.start;
    if (run.start == 0) break;  // whitespace longer than a window
    p += run.start;
  }
  return scan_byte_run_bytewise(p, end, [&out](std::uint8_t value) { out.push_back(value); });
}

const char* skip_integer_run(const char* p, const char* end) {
  while (static_cast<std::size_t>(end - p) >= kWindow && *p == ',') {
    if (static_cast<std::size_t>(end - p) >= kWindow + 2) {
      // The common window holds nothing but such values and the start of the next one: then
      // only its last comma is needed, which sixteen bytes at a time find faster.
      const unsigned last = is_space(static_cast<unsigned char>(p[1])) ? last_comma_of_plain_window<true>(p)
                                                                        : last_comma_of_plain_window<false>(p);
      if (last != 0) {
        p += last;
        continue;
      }
    }
    const std::uint64_t comma = window_bits<comma_bytes>(p);
    const std::uint64_t digit = window_bits<digit_bytes>(p);
    const std::uint64_t zero = window_bits<zero_digit_bytes>(p);
    const std::uint64_t space = window_bits<space_bytes>(p);
    const std::uint64_t separator = comma | space;
    const auto region = static_cast<unsigned>(std::countr_zero(~(separator | digit)));
    // A comma or whitespace without a digit or whitespace after it (",," ",]" ", ]" or the
    // window's end), whitespace after a value, a leading zero.
    const std::uint64_t bad = (separator & ~((digit | space) >> 1)) | (~separator & space >> 1) |
                              (separator & zero >> 1 & digit >> 2);
    const unsigned cut = std::min(region, static_cast<unsigned>(std::countr_zero(bad)));
    if (cut == region && region < kWindow && p[region] == ']') return p + region;
    // The last comma at or before the cut ends the values taken; byte 0 is one. A cut at the
    // window's last byte may only be the window's end.
    const std::uint64_t taken = comma & bits_below(cut + 1);
    const auto last = static_cast<unsigned>(63 - std::countl_zero(taken));
    if (cut < kWindow - 1 || last == 0) return p + last;
    p += last;
  }
  return scan_byte_run_bytewise(p, end, [](std::uint8_t) {});
}

}  // namespace wren
