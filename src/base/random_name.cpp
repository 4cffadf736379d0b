#include "base/random_name.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace wren {

os::Result<std::string> random_alphanumeric(os::Random& random, std::size_t count) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes at or above the largest multiple of the alphabet's size are redrawn, so every character
  // is equally likely.
  constexpr unsigned limit = 256 - 256 % alphabet.size();
  std::string text;
  text.reserve(count);
  std::array<std::uint8_t, 32> bytes{};
  while (text.size() < count) {
    if (auto filled = random.fill(bytes); !filled) return std::unexpected(filled.error());
    for (const std::uint8_t byte : bytes) {
      if (byte >= limit || text.size() == count) continue;
      text.push_back(alphabet[byte % alphabet.size()]);
    }
  }
  return text;
}

}  // namespace wren
