/*
 * Creates and removes virtual port pairs under one machine-wide lock. Creation runs the setup
 * tool, waits for the pair's bus node to appear and stamps it with a random ownership token.
 * Removal needs that token back and free endpoints, and then removes and uninstalls the bus node.
 * Every outcome is a ProvisionExit code, with the configuration manager's code added for a failed
 * removal.
 */
#include "provisioning.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "base/text.hpp"
#include "windows_ports.hpp"

namespace wren {

namespace {

constexpr auto stamp_wait = std::chrono::seconds(8);
constexpr auto stamp_poll_interval = std::chrono::milliseconds(150);
// The setup tool is waited on in slices of this length, with no overall limit.
constexpr auto setup_wait_slice = std::chrono::hours(24);

std::uint32_t code(ProvisionExit exit) { return static_cast<std::uint32_t>(exit); }

// Exactly 32 hex digits (either case) give the 16 token bytes.
std::optional<OwnershipToken> parse_token(std::string_view text) {
  const auto bytes = text.size() == 2 * ownership_token_size ? decode_hex(text) : std::nullopt;
  if (!bytes) return std::nullopt;
  OwnershipToken token{};
  std::copy(bytes->begin(), bytes->end(), token.begin());
  return token;
}

std::uint32_t run_locked(const ProvisioningPlatform& platform, std::span<const std::string> args, PairNumber number) {
  // Create takes exactly the pair number; remove takes the number and a token. Anything else,
  // including extra words or a malformed token, is bad_arguments.
  if (args.size() == 2 && args[0] == "--virtual-create") return provision_pair(platform, number);
  if (args.size() == 3 && args[0] == "--virtual-remove") {
    if (const auto token = parse_token(args[2])) return remove_owned_pair(platform, number, *token);
  }
  return code(ProvisionExit::bad_arguments);
}

}  // namespace

bool is_virtual_port_command(std::span<const std::string> args) {
  return !args.empty() && (args[0] == "--virtual-create" || args[0] == "--virtual-remove");
}

std::pair<bool, std::uint32_t> run_virtual_port_command(const ProvisioningPlatform& platform,
                                                        std::span<const std::string> args) {
  // false tells the caller the arguments are not provisioning's to handle.
  if (!is_virtual_port_command(args)) return {false, 0};
  const auto number = args.size() >= 2 ? pair_number_from_text(args[1]) : std::nullopt;
  if (!number) return {true, code(ProvisionExit::bad_arguments)};

  auto lock = platform.locks.open(provisioning_lock_name);
  // The lock is tried once and never waited for: failing to open or take it answers busy.
  if (!lock) return {true, code(ProvisionExit::busy)};
  const auto taken = (*lock)->try_take();
  if (!taken || *taken != os::TryTake::taken) return {true, code(ProvisionExit::busy)};
  const std::uint32_t result = run_locked(platform, args, *number);
  lock->reset();  // releases the lock before the exit
  return {true, result};
}

std::uint32_t provision_pair(const ProvisioningPlatform& platform, PairNumber number) {
  os::ConfigManager& config = platform.ports.config;
  const auto [a, b] = pair_endpoint_ids(number);
  for (const std::string& identity : {a, b}) {
    const auto exists = endpoint_node_exists(config, identity);
    // An endpoint that already exists, or whose check fails, refuses the creation.
    if (!exists || *exists) return code(ProvisionExit::create_refused);
  }
  const auto setup = locate_com0com_setup(platform.ports.programs);
  if (!setup) return code(ProvisionExit::create_refused);

  const std::string folder = setup->substr(0, setup->find_last_of('/'));
  const std::vector<std::string> setup_args{"--silent", "--wait", "10", "install", std::to_string(number),
                                            "PortName=COM#", "PortName=COM#"};
  auto tool = platform.ports.programs.start(*setup, folder, setup_args);
  if (!tool) return code(ProvisionExit::create_refused);
  std::optional<std::uint32_t> exit_code;
  // A slice that ends without an exit code repeats the wait; a wait error refuses the creation.
  while (!exit_code) {
    auto ended = (*tool)->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(setup_wait_slice));
    if (!ended) return code(ProvisionExit::create_refused);
    exit_code = *ended;
  }
  if (*exit_code != 0) return code(ProvisionExit::create_refused);

  const auto deadline = std::chrono::steady_clock::now() + stamp_wait;
  for (;;) {
    // The bus node is polled every 150 ms for up to 8 s; the first time it is found, a single
    // stamping attempt decides the outcome.
    if (const auto bus = pair_bus_node(config, number)) {
      OwnershipToken token{};
      if (platform.random.fill(token) &&
          config.set_property(*bus, OWNERSHIP_PROPERTY_KEY, devprop_type_binary, token) == os::cm_success) {
        return code(ProvisionExit::done);
      }
      // Nobody could delete a pair without its token: one that cannot be stamped goes again.
      const auto bus_id = devnode_instance_id(config, *bus);
      auto set = config.create_device_info_list();
      if (bus_id && set) (void)uninstall_pair_bus(**set, config, *bus_id, *bus);
      return code(ProvisionExit::not_owned);
    }
    if (std::chrono::steady_clock::now() >= deadline) return code(ProvisionExit::not_owned);
    std::this_thread::sleep_for(stamp_poll_interval);
  }
}

std::uint32_t remove_owned_pair(const ProvisioningPlatform& platform, PairNumber number, const OwnershipToken& token) {
  os::ConfigManager& config = platform.ports.config;
  const auto bus = pair_bus_node(config, number);
  if (!bus) return code(ProvisionExit::not_owned);
  OwnershipToken stamp{};
  os::PropertyRead read;
  if (config.get_property(*bus, OWNERSHIP_PROPERTY_KEY, stamp, read) != os::cm_success ||
      read.type != devprop_type_binary || read.size != ownership_token_size || stamp != token) {
    return code(ProvisionExit::not_owned);
  }
  const auto list = enumerate_com_ports(platform.ports.devices);
  if (!list) return code(ProvisionExit::system_error);
  const auto pair = read_virtual_pair(config, *list, number);
  if (!pair) return code(ProvisionExit::not_owned);
  // Endpoints that are not free answer in_use before anything is removed.
  if (!pair_endpoints_free(platform.ports.device_files, *pair)) return code(ProvisionExit::in_use);
  const auto bus_id = devnode_instance_id(config, *bus);
  if (!bus_id) return code(ProvisionExit::not_owned);
  auto set = config.create_device_info_list();
  if (!set) return code(ProvisionExit::system_error);
  return uninstall_pair_bus(**set, config, *bus_id, *bus);
}

std::uint32_t uninstall_pair_bus(os::DeviceInfoSet& set, os::ConfigManager& config, const std::string& bus_instance_id,
                                 const os::DevNode& bus) {
  const auto node = set.open_device_info(bus_instance_id);
  // The device opened by instance id must be the same node as `bus`, so a stale id removes
  // nothing.
  if (!node || !(*node == bus)) return code(ProvisionExit::not_owned);
  const std::uint32_t removed = config.query_and_remove_subtree(bus);
  if (removed == os::cm_remove_vetoed) return code(ProvisionExit::in_use);
  // Other failures add the configuration manager's code onto removal_failed, so the exit code
  // carries it.
  if (removed != os::cm_success) return code(ProvisionExit::removal_failed) + removed;
  const auto uninstalled = set.uninstall_device(bus);
  if (!uninstalled) return code(ProvisionExit::system_error);
  // An uninstall that reports a restart is needed answers restart_required rather than done.
  return *uninstalled ? code(ProvisionExit::restart_required) : code(ProvisionExit::done);
}

}  // namespace wren
