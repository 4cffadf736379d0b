#pragma once

// The entry of the companion program `tapline`: provisioning mode for its two option words,
// capture mode for every other argument list. It shows and prints nothing; the exit code is the
// outcome.

#include <span>
#include <string>

#include "capture.hpp"
#include "provisioning.hpp"

namespace wren {

// `args` without the program name; answers the process's exit code.
[[nodiscard]] int helper_main(std::span<const std::string> args, const ProvisioningPlatform& platform,
                              const CaptureHelperPlatform& capture);

}  // namespace wren
