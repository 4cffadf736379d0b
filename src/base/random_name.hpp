#pragma once

#include <cstddef>
#include <string>

#include "os/error.hpp"
#include "os/random.hpp"

namespace wren {

// `count` characters drawn uniformly from A-Z, a-z and 0-9, for names that must not clash
// (recording folders, temporary files). Fails only when the random source does.
[[nodiscard]] os::Result<std::string> random_alphanumeric(os::Random& random, std::size_t count);

}  // namespace wren
