#pragma once

// The documents the benchmarks share.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "session_file.hpp"

namespace wren::bench {

[[nodiscard]] std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n);

// The largest valid document: 6000 records holding 2 MiB of payload in all (the first record takes
// the remainder of the even share), a 2048-byte identity.
[[nodiscard]] SessionFile maximal_document();

// A compact JSON text as Python's json.dumps writes it by default (", " between elements and
// members, ": " after keys), or with indent=2 (each element and member on a line of its own).
[[nodiscard]] std::string python_spaced(std::string_view compact);
[[nodiscard]] std::string pretty_printed(std::string_view compact);

}  // namespace wren::bench
