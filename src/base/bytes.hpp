#pragma once

// Little-endian reads and writes of fixed-width unsigned values in a byte buffer, the layout of the
// platform's binary structures and of capture streams. The caller checks that `at` and the value's
// width fit in `bytes`. Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <span>

namespace wren {

[[nodiscard]] constexpr std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

[[nodiscard]] constexpr std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(u16_at(bytes, at)) | static_cast<std::uint32_t>(u16_at(bytes, at + 2)) << 16;
}

[[nodiscard]] constexpr std::uint64_t u64_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint64_t>(u32_at(bytes, at)) | static_cast<std::uint64_t>(u32_at(bytes, at + 4)) << 32;
}

constexpr void put_u32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace wren
