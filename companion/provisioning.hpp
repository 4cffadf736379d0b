#pragma once

// `tapline`'s provisioning mode: create one virtual pair and stamp it with a fresh ownership token,
// or remove one pair whose token the caller presents. The outcome is the exit code alone. Runs of
// all windows are serialised by the machine-wide provisioning lock, taken without waiting.
//
// Threads: one run per process, on its main thread.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "os/provisioning_lock.hpp"
#include "os/random.hpp"
#include "virtual_ports.hpp"

namespace wren {

inline constexpr std::string_view provisioning_lock_name = "Local\\Wrenport-VirtualPortProvision";

enum class ProvisionExit : std::uint32_t {
  done = 0,
  busy = 2,
  create_refused = 3,
  not_owned = 4,
  in_use = 5,
  system_error = 6,
  bad_arguments = 7,
  restart_required = 8,
  removal_failed = 100,  // plus the configuration manager's result
};

struct ProvisioningPlatform {
  VirtualPortsPlatform ports;
  os::ProvisioningLocks& locks;
  os::Random& random;
};

using OwnershipToken = std::array<std::uint8_t, ownership_token_size>;

// Whether `args` (without the program name) ask for provisioning, well-formed or not.
[[nodiscard]] bool is_virtual_port_command(std::span<const std::string> args);
// (handled, exit code): handled is false when `args` (without the program name) are not in
// provisioning form.
[[nodiscard]] std::pair<bool, std::uint32_t> run_virtual_port_command(const ProvisioningPlatform& platform,
                                                                      std::span<const std::string> args);
[[nodiscard]] std::uint32_t provision_pair(const ProvisioningPlatform& platform, PairNumber number);
[[nodiscard]] std::uint32_t remove_owned_pair(const ProvisioningPlatform& platform, PairNumber number,
                                              const OwnershipToken& token);
[[nodiscard]] std::uint32_t uninstall_pair_bus(os::DeviceInfoSet& set, os::ConfigManager& config,
                                               const std::string& bus_instance_id, const os::DevNode& bus);

}  // namespace wren
