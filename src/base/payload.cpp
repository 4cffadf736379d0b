#include "base/payload.hpp"

#include <algorithm>
#include <cstring>

namespace wren {

Payload::Payload(std::span<const std::uint8_t> bytes) : size_(bytes.size()) {
  if (bytes.empty()) return;
  // One allocation for the bytes and their share count, left uninitialised until the copy.
  auto owned = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
  std::memcpy(owned.get(), bytes.data(), bytes.size());
  bytes_ = std::move(owned);
}

bool operator==(const Payload& a, const Payload& b) { return std::ranges::equal(a.view(), b.view()); }

}  // namespace wren
