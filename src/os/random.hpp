#pragma once

// The system's source of cryptographically strong random bytes. Thread-safe.

#include <cstdint>
#include <memory>
#include <span>

#include "os/error.hpp"

namespace wren::os {

class Random {
 public:
  virtual ~Random() = default;

  // Fills `out` completely with random bytes.
  [[nodiscard]] virtual Result<void> fill(std::span<std::uint8_t> out) = 0;
};

// The platform's real generator.
[[nodiscard]] std::unique_ptr<Random> make_system_random();

}  // namespace wren::os
