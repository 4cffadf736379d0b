/*
 * Tries provisioning first; when it does not claim the arguments, runs capture mode and exits 0
 * only if that succeeds.
 */
#include "helper_main.hpp"

#include "capture.hpp"
#include "provisioning.hpp"

namespace wren {

int helper_main(std::span<const std::string> args, const ProvisioningPlatform& platform,
                const CaptureHelperPlatform& capture) {
  const auto [handled, exit_code] = run_virtual_port_command(platform, args);
  if (handled) return static_cast<int>(exit_code);
  return run_capture_helper(capture, args) ? 0 : 1;
}

}  // namespace wren
