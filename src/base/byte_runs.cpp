#include "base/byte_runs.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace wren {

namespace {

// The bulk of a payload is a compact run ",d,dd,ddd" of plain byte values. From `p` (a ','), each
// ',' with the value after it is taken while that value is 0 to 255 in one to three digits without
// a leading zero and is followed by ',' or ']'; `emit` gets each value. Answers
// where the run stops: at the ',' or ']' after the last value taken, so a general reader goes on
// from there as it would have after reading that value itself. Without branches on the digit
// count, which random payloads make unpredictable. This is the short form, for the last bytes of
// a text; `scan_byte_run` takes the bulk a window at a time.
template <class Emit>
const char* scan_byte_run_bytewise(const char* p, const char* end, Emit emit) {
  // Each step looks at the ',' and the four bytes after it.
  while (end - p >= 5 && *p == ',') {
    const auto* q = reinterpret_cast<const unsigned char*>(p + 1);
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
    p += 1 + digits;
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

// Where the last comma of the kWindow bytes at `p` stands when every byte there is a digit or a
// comma, every comma is followed by a digit without a leading zero (the two bytes after the window
// count), and that comma is not the first byte; else 0. `p` has kWindow + 2 bytes.
unsigned last_comma_of_plain_window(const char* p) {
  ChunkTest bad{};
  std::array<ChunkTest, kWindow / 16> commas{};
  for (std::size_t i = 0; i < commas.size(); ++i) {
    const Chunk here = chunk_at(p + 16 * i);
    const Chunk next = chunk_at(p + 16 * i + 1);
    const Chunk after = chunk_at(p + 16 * i + 2);
    const ChunkTest comma = here == ',';
    const ChunkTest next_digit = static_cast<Chunk>(next - '0') < 10;
    bad |= ~(comma | (static_cast<Chunk>(here - '0') < 10)) | (comma & ~next_digit) |
           (comma & (next == '0') & (static_cast<Chunk>(after - '0') < 10));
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

const char* scan_byte_run(const char* p, const char* end, std::vector<std::uint8_t>& out) {
  // A value that starts in a window ends in it: its comma is among the first 60 bytes.
  constexpr unsigned kStarts = kWindow - 4;
  while (static_cast<std::size_t>(end - p) >= kWindow && *p == ',') {
    // Written in place: values gathered elsewhere and copied would be read back before their
    // single-byte stores have landed.
    const std::size_t size = out.size();
    out.resize(size + kStarts / 2);
    std::uint8_t* values = out.data() + size;
    std::size_t count = 0;
    // Every byte that is not a digit ends a value; the first one is the comma at `p`. A comma
    // among the first 60 bytes starts the next value here.
    std::uint64_t stops = ~window_bits<digit_bytes>(p);
    const std::uint64_t next_starts = window_bits<comma_bytes>(p) & bits_below(kStarts);
    unsigned start = 0;
    unsigned stop = 0;
    for (;;) {
      stops &= stops - 1;
      stop = static_cast<unsigned>(std::countr_zero(stops));
      const unsigned digits = stop - start - 1;
      if (digits - 1 >= 3) break;
      // The digits right-aligned in the low three bytes; subtracting '0' from every byte borrows
      // only above them.
      std::uint32_t text = 0;
      std::memcpy(&text, p + start + 1, 4);
      const std::uint32_t number = (text - kEachByte32 * '0') << (8 * (3 - digits)) & 0xFFFFFF;
      const unsigned value = (number & 0xFF) * 100 + (number >> 8 & 0xFF) * 10 + (number >> 16);
      // One digit, or no leading zero; at most 255.
      if (value - kLeastOfDigits[digits] > kByteSpanOfDigits[digits]) break;
      values[count] = static_cast<std::uint8_t>(value);
      if ((next_starts >> stop & 1) == 0) {
        // The run ends here, or goes on in the next window, or the value is not followed by ','
        // or ']' and is refused.
        if (p[stop] == ',' || p[stop] == ']') {
          ++count;
          start = stop;
        }
        break;
      }
      ++count;
      start = stop;
    }
    out.resize(size + count);
    // `start` is the ',' or ']' after the last value taken, or the ',' before the value refused;
    // past the first 60 bytes the run may go on.
    if (start < kStarts) return p + start;
    p += start;
  }
  return scan_byte_run_bytewise(p, end, [&out](std::uint8_t value) { out.push_back(value); });
}

const char* skip_integer_run(const char* p, const char* end) {
  while (static_cast<std::size_t>(end - p) >= kWindow && *p == ',') {
    if (static_cast<std::size_t>(end - p) >= kWindow + 2) {
      // The common window holds nothing but such values and the start of the next one: then
      // only its last comma is needed, which sixteen bytes at a time find faster.
      const unsigned last = last_comma_of_plain_window(p);
      if (last != 0) {
        p += last;
        continue;
      }
    }
    const std::uint64_t comma = window_bits<comma_bytes>(p);
    const std::uint64_t digit = window_bits<digit_bytes>(p);
    const std::uint64_t zero = window_bits<zero_digit_bytes>(p);
    const auto region = static_cast<unsigned>(std::countr_zero(~(comma | digit)));
    // A comma without a digit after it (",," ",]" or the window's end), a leading zero.
    const std::uint64_t bad = (comma & ~(digit >> 1)) | (comma & zero >> 1 & digit >> 2);
    const unsigned cut = std::min(region, static_cast<unsigned>(std::countr_zero(bad)));
    if (cut == region && region < kWindow && p[region] == ']') return p + region;
    // The last comma at or before the cut ends the values taken; byte 0 is one.
    const std::uint64_t taken = comma & bits_below(cut + 1);
    const auto last = static_cast<unsigned>(63 - std::countl_zero(taken));
    if (cut < kWindow || last == 0) return p + last;
    p += last;
  }
  return scan_byte_run_bytewise(p, end, [](std::uint8_t) {});
}

}  // namespace wren
