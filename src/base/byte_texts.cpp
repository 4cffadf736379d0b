#include "base/byte_texts.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// g++ 12 takes the intrinsics' deliberately undefined start values for uninitialised reads.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace wren {

namespace {

static_assert(std::endian::native == std::endian::little, "texts are joined by shifting");

// Each byte's decimal digits followed by a comma, padded with zeros to four characters, and how
// many of those four belong to it: writing a payload is then fixed-size copies, without branches.
struct ByteText {
  std::array<char, 4> text;
  std::uint8_t size;
};

constexpr std::array<ByteText, 256> byte_texts = [] {
  std::array<ByteText, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    ByteText& entry = table[b];
    std::size_t n = 0;
    if (b >= 100) entry.text[n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) entry.text[n++] = static_cast<char>('0' + b / 10 % 10);
    entry.text[n++] = static_cast<char>('0' + b % 10);
    entry.text[n++] = ',';
    entry.size = static_cast<std::uint8_t>(n);
  }
  return table;
}();

#if defined(__x86_64__)

constexpr std::size_t wide_group = 16;

// Sixteen bytes a step: each byte's three digits and comma are worked out in its own 32-bit lane,
// the leading zeros are squeezed out in one compress, and the 64-byte result is stored whole (the
// next group's store overwrites what lies past its texts).
__attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt"))) char* write_byte_texts_wide(
    char* out, std::span<const std::uint8_t> bytes) {
  const __m512i hundred = _mm512_set1_epi32(100);
  const __m512i two_hundred = _mm512_set1_epi32(200);
  const __m512i ten = _mm512_set1_epi32(10);
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i tenth = _mm512_set1_epi32(103);  // (r * 103) >> 10 is r / 10 for r below 100
  const __m512i zeros_and_comma = _mm512_set1_epi32(0x2C303030);  // "000,"
  // The comma and the last digit are always kept; the tens and hundreds digits only when present.
  const __m512i always = _mm512_set1_epi32(static_cast<int>(0x80800000u));
  const __m512i tens_kept = _mm512_set1_epi32(0x8000);
  const __m512i hundreds_kept = _mm512_set1_epi32(0x80);
  std::size_t i = 0;
  for (; i + wide_group <= bytes.size(); i += wide_group) {
    const __m512i b = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i)));
    const __mmask16 from_ten = _mm512_cmpge_epu32_mask(b, ten);
    const __mmask16 from_hundred = _mm512_cmpge_epu32_mask(b, hundred);
    const __mmask16 from_two_hundred = _mm512_cmpge_epu32_mask(b, two_hundred);
    __m512i hundreds = _mm512_maskz_mov_epi32(from_hundred, one);
    hundreds = _mm512_mask_add_epi32(hundreds, from_two_hundred, hundreds, one);
    __m512i rest = _mm512_mask_sub_epi32(b, from_hundred, b, hundred);
    rest = _mm512_mask_sub_epi32(rest, from_two_hundred, rest, hundred);
    const __m512i tens = _mm512_srli_epi32(_mm512_mullo_epi32(rest, tenth), 10);
    const __m512i ones = _mm512_sub_epi32(rest, _mm512_add_epi32(_mm512_slli_epi32(tens, 3), _mm512_slli_epi32(tens, 1)));
    const __m512i text = _mm512_or_si512(
        _mm512_or_si512(zeros_and_comma, hundreds),
        _mm512_or_si512(_mm512_slli_epi32(tens, 8), _mm512_slli_epi32(ones, 16)));
    __m512i kept = _mm512_mask_or_epi32(always, from_ten, always, tens_kept);
    kept = _mm512_mask_or_epi32(kept, from_hundred, kept, hundreds_kept);
    const __mmask64 keep = _mm512_movepi8_mask(kept);
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, text));
    out += std::popcount(static_cast<std::uint64_t>(keep));
  }
  return write_byte_texts_portable(out, bytes.subspan(i));
}

bool has_wide_instructions() {
  static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("popcnt");
  return supported;
}

#endif

}  // namespace

char* write_byte_texts_portable(char* out, std::span<const std::uint8_t> bytes) {
  // Two bytes a step: the second text shifted behind the first one's characters (the padding past
  // them is zero), one eight-byte store, which halves the chain of dependent advances.
  std::size_t i = 0;
  for (; i + 2 <= bytes.size(); i += 2) {
    const ByteText& first = byte_texts[bytes[i]];
    const ByteText& second = byte_texts[bytes[i + 1]];
    std::uint32_t first_text = 0;
    std::uint32_t second_text = 0;
    std::memcpy(&first_text, first.text.data(), 4);
    std::memcpy(&second_text, second.text.data(), 4);
    const std::uint64_t both = std::uint64_t{first_text} | std::uint64_t{second_text} << (8 * first.size);
    std::memcpy(out, &both, 8);
    out += first.size + second.size;
  }
  if (i < bytes.size()) {
    const ByteText& last = byte_texts[bytes[i]];
    std::memcpy(out, last.text.data(), 4);
    out += last.size;
  }
  return out;
}

char* write_byte_texts(char* out, std::span<const std::uint8_t> bytes) {
#if defined(__x86_64__)
  if (has_wide_instructions()) return write_byte_texts_wide(out, bytes);
#endif
  return write_byte_texts_portable(out, bytes);
}

}  // namespace wren
