#include "base/byte_texts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace wren {
namespace {

std::string expected_texts(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (std::uint8_t b : bytes) text += std::to_string(b) + ",";
  return text;
}

// Writes into exactly the promised room (four characters a byte), so a store past it is caught by
// the sanitizer build.
std::string written(char* (*write)(char*, std::span<const std::uint8_t>), const std::vector<std::uint8_t>& bytes) {
  std::vector<char> room(bytes.size() * 4);
  char* end = write(room.data(), bytes);
  return std::string(room.data(), end);
}

using Writer = char* (*)(char*, std::span<const std::uint8_t>);

class ByteTexts : public ::testing::TestWithParam<Writer> {};

// Every value at every place of a 16-byte group and of a two-byte step: the values are shifted by
// one place a round.
TEST_P(ByteTexts, EveryValueAtEveryPlaceOfAGroup) {
  for (unsigned shift = 0; shift < 16; ++shift) {
    std::vector<std::uint8_t> bytes;
    for (unsigned i = 0; i < 256 + 16; ++i) bytes.push_back(static_cast<std::uint8_t>(i + shift));
    ASSERT_EQ(written(GetParam(), bytes), expected_texts(bytes)) << "shift " << shift;
  }
}

// Lengths around the group size, with texts of mixed widths, and a full read chunk.
TEST_P(ByteTexts, LengthsAroundTheGroupSize) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> value(0, 255);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  lengths.push_back(4096);
  for (std::size_t n : lengths) {
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(value(rng));
    ASSERT_EQ(written(GetParam(), bytes), expected_texts(bytes)) << "length " << n;
  }
}

// The widest text everywhere fills the room exactly; the narrowest leaves most of it unused.
TEST_P(ByteTexts, WidestAndNarrowestTexts) {
  for (std::uint8_t b : {std::uint8_t{0}, std::uint8_t{9}, std::uint8_t{10}, std::uint8_t{99}, std::uint8_t{100},
                         std::uint8_t{199}, std::uint8_t{200}, std::uint8_t{255}}) {
    const std::vector<std::uint8_t> bytes(33, b);
    EXPECT_EQ(written(GetParam(), bytes), expected_texts(bytes)) << "value " << int{b};
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, ByteTexts, ::testing::Values(&write_byte_texts, &write_byte_texts_portable),
                         [](const auto& info) { return info.index == 0 ? "Chosen" : "Portable"; });

}  // namespace
}  // namespace wren
