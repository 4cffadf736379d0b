/*
 * Checks the little-endian readers u16_at, u32_at and u64_at and the writer put_u32 on small byte
 * arrays, at offsets other than zero and up to the final byte.
 */
#include "base/bytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace wren {
namespace {

TEST(Bytes, ReadsLittleEndianValuesAtAnOffset) {
  constexpr std::array<std::uint8_t, 10> bytes{0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF};
  EXPECT_EQ(u16_at(bytes, 0), 0x01EE);
  // Offset 8 reads the last two bytes, 0x08 then 0xFF, so 0xFF is the high byte.
  EXPECT_EQ(u16_at(bytes, 8), 0xFF08);
  EXPECT_EQ(u32_at(bytes, 1), 0x04030201u);
  EXPECT_EQ(u32_at(bytes, 6), 0xFF080706u);
  EXPECT_EQ(u64_at(bytes, 1), 0x0807060504030201u);
  EXPECT_EQ(u64_at(bytes, 2), 0xFF08070605040302u);
}

TEST(Bytes, HighBitsAreNotSignExtended) {
  constexpr std::array<std::uint8_t, 8> all_ones{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(u16_at(all_ones, 0), 0xFFFF);
  EXPECT_EQ(u32_at(all_ones, 0), 0xFFFFFFFFu);
  EXPECT_EQ(u64_at(all_ones, 0), 0xFFFFFFFFFFFFFFFFu);
  // The static_assert shows u32_at can be evaluated at compile time.
  static_assert(u32_at(std::array<std::uint8_t, 4>{0x78, 0x56, 0x34, 0x12}, 0) == 0x12345678u);
}

TEST(Bytes, WritesLittleEndianValuesAtAnOffsetAndNothingElse) {
  std::array<std::uint8_t, 6> bytes{0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  put_u32(bytes, 1, 0x04030201u);
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 6>{0xAA, 0x01, 0x02, 0x03, 0x04, 0xAA}));
  // This write overlaps the previous one; byte 1 keeps 0x01, so only bytes 2 to 5 are stored.
  put_u32(bytes, 2, 0xFFFFFFFFu);
  EXPECT_EQ(u32_at(bytes, 2), 0xFFFFFFFFu);
  EXPECT_EQ(bytes[1], 0x01);
}

}  // namespace
}  // namespace wren
