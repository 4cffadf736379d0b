#include "helper_main.hpp"

#include "provisioning.hpp"

namespace wren {

namespace {

// Capture mode comes with its own argument check; until it exists every other argument list ends
// as that check refuses one.
constexpr int capture_argument_refused = 1;

}  // namespace

int helper_main(std::span<const std::string> args, const ProvisioningPlatform& platform) {
  const auto [handled, exit_code] = run_virtual_port_command(platform, args);
  if (handled) return static_cast<int>(exit_code);
  return capture_argument_refused;
}

}  // namespace wren
