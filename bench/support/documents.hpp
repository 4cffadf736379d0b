#pragma once

// The documents the benchmarks share.

#include <cstdint>
#include <random>
#include <vector>

#include "session_file.hpp"

namespace wren::bench {

[[nodiscard]] std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n);

// The largest valid document: 6000 records holding 2 MiB of payload in all (the first record takes
// the remainder of the even share), a 2048-byte identity.
[[nodiscard]] SessionFile maximal_document();

}  // namespace wren::bench
