/*
 * Creates, lists and deletes virtual COM port pairs that carry this program's ownership record, a
 * binary token stored as a property on the pair's bus node. Creating checks that the setup tools
 * sit in a folder only administrators can change and that both driver packages are installed,
 * picks the first free pair number, runs the elevated helper, then polls the port list until both
 * endpoints show up with their ownership. Deleting re-reads the pair, compares its token, checks
 * that both endpoints can be opened, runs the helper to remove it, and confirms the removal. The
 * helper's exit codes are turned into the user's messages here.
 */
#include "virtual_ports.hpp"

#include <chrono>
#include <thread>

#include "base/text.hpp"
#include "lib/launch.hpp"
#include "windows_ports.hpp"

namespace wren {

namespace {

// An endpoint's instance ID is its prefix plus the decimal pair number: pair 7 is
// "COM0COM\\PORT\\CNCA7" and "COM0COM\\PORT\\CNCB7".
constexpr std::string_view endpoint_a_prefix = "COM0COM\\PORT\\CNCA";
constexpr std::string_view endpoint_b_prefix = "COM0COM\\PORT\\CNCB";
constexpr std::string_view bus_prefix = "ROOT\\COM0COM\\";
constexpr std::size_t devnode_id_buffer_units = 200;
constexpr std::size_t store_location_buffer_units = 260;
// A reported driver list larger than this many UTF-16 units is refused rather than allocated.
constexpr std::size_t inf_list_size_limit = 1000000;
constexpr auto provisioning_wait = std::chrono::milliseconds(60000);
// Polling for a created pair lasts about 8 seconds at 150 ms steps, so roughly 54 enumerations.
constexpr auto result_wait = std::chrono::seconds(8);
constexpr auto result_poll_interval = std::chrono::milliseconds(150);

constexpr std::string_view busy_text = "Another Wrenport window is changing virtual COM ports.";

// The last component of a path, whichever separator it uses.
std::string_view last_component(std::string_view path) {
  const std::size_t separator = path.find_last_of("/\\");
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

std::string peer_in_use_text(const VirtualPair& pair) {
  return "Could not delete " + pair.peer.name +
         " while either endpoint is open or unavailable. Close the applications using the pair, then try again.";
}

// Whether the installed driver packages include both of the virtual pair driver's packages.
Result<void> check_driver_packages(os::DriverStore& drivers) {
  // The first call, with no buffer, only reports the needed size; a failure and a size of 0 both
  // end in the same error.
  auto size = drivers.inf_file_list({});
  const std::size_t units = size ? *size : 0;
  if (units == 0 || units > inf_list_size_limit) {
    return std::unexpected(std::string("Windows could not enumerate the installed driver packages."));
  }
  std::vector<char16_t> buffer(units, u'\0');
  if (auto listed = drivers.inf_file_list(buffer); !listed) {
    return std::unexpected("Windows could not enumerate driver packages. " + listed.error().text);
  }
  bool comport = false;
  bool com0com = false;
  std::size_t start = 0;
  // Names are NUL-separated; the scan stops at an empty name, the end of the buffer, or once both
  // packages are found.
  while (start < buffer.size() && !(comport && com0com)) {
    std::size_t end = start;
    while (end < buffer.size() && buffer[end] != u'\0') ++end;
    if (end == start) break;
    const std::string name = text_from_wide_buffer(std::span<const char16_t>(buffer).subspan(start, end - start));
    start = end + 1;
    // Only names starting with "oem" in any case are looked up; a failed lookup skips the name,
    // and the stored location's last component is compared in lower case.
    if (!lower_ascii(name).starts_with("oem")) continue;
    std::vector<char16_t> location(store_location_buffer_units, u'\0');
    if (!drivers.driver_store_location(name, location)) continue;
    const std::string package = lower_ascii(last_component(text_from_wide_buffer(location)));
    comport = comport || package == "comport.inf";
    com0com = com0com || package == "com0com.inf";
  }
  if (!(comport && com0com)) {
    return std::unexpected(
        std::string("Install the com0com bus and Ports-class driver packages before creating a virtual COM port."));
  }
  return {};
}

Result<PairNumber> choose_pair_number(os::ConfigManager& config) {
  // Numbers are tried from 0 up, and a number is taken only when neither endpoint exists, present
  // or phantom. For example, if CNCA0 exists, 0 is skipped, and if CNCA1 is absent but CNCB1
  // exists, 1 is skipped too. A lookup error stops the search. The counter is unsigned, so n <=
  // 255 can end the loop.
  for (unsigned n = 0; n <= 255; ++n) {
    const auto [a, b] = pair_endpoint_ids(static_cast<PairNumber>(n));
    WREN_TRY(const bool a_exists, endpoint_node_exists(config, a));
    if (a_exists) continue;
    WREN_TRY(const bool b_exists, endpoint_node_exists(config, b));
    if (!b_exists) return static_cast<PairNumber>(n);
  }
  return std::unexpected(std::string("No unused com0com pair slot was found."));
}

// Whether an endpoint of pair `number` that exists after a removal run still hangs under the bus
// that carries `token`: the pair that was to go. Another window may install a pair under the freed
// number as soon as the run lets go of the provisioning lock; that pair's bus carries no value, a
// value of its own, or one this user may not read. Anything that cannot be told counts as the pair.
bool removed_pair_remains(os::ConfigManager& config, PairNumber number, std::string_view token) {
  const auto [a, b] = pair_endpoint_ids(number);
  for (const std::string& identity : {a, b}) {
    const auto node = config.locate_devnode(identity, os::LocateMode::present_or_phantom);
    // An absent endpoint is passed over; failing to find the node or its parent counts as the pair
    // remaining.
    if (!node && node.error() == os::cm_no_such_devnode) continue;
    if (!node) return true;
    const auto bus = config.parent(*node);
    if (!bus) return true;
    std::array<std::uint8_t, ownership_token_size> stamp{};
    os::PropertyRead read;
    const std::uint32_t result = config.get_property(*bus, OWNERSHIP_PROPERTY_KEY, stamp, read);
    if (result == os::cm_success) {
      if (read.type == devprop_type_binary && read.size == ownership_token_size && hex_lower(stamp) == token) return true;
    } else if (result != os::cm_no_such_value && result != os::cm_access_denied && result != os::cm_no_such_devnode) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<PairNumber> pair_number_from_text(std::string_view text) {
  const auto value = parse_unsigned<std::uint8_t>(text, 10, PlusSign::allowed);  // 0 to 255
  if (!value) return std::nullopt;
  return static_cast<PairNumber>(*value);
}

std::optional<PairNumber> parse_pair_number(std::string_view identity) {
  // Matching is done in upper case, so any letter case is accepted; only an A-side identity yields
  // a number, and a B-side identity yields none.
  const std::string upper = upper_ascii(identity);
  if (!upper.starts_with(endpoint_a_prefix)) return std::nullopt;
  return pair_number_from_text(std::string_view(upper).substr(endpoint_a_prefix.size()));
}

std::pair<std::string, std::string> pair_endpoint_ids(PairNumber number) {
  return {std::string(endpoint_a_prefix) + std::to_string(number), std::string(endpoint_b_prefix) + std::to_string(number)};
}

Result<bool> endpoint_node_exists(os::ConfigManager& config, std::string_view identity) {
  const auto node = config.locate_devnode(identity, os::LocateMode::present_or_phantom);
  if (node) return true;
  // Only "no such device node" means absent; any other code becomes an error that includes the
  // numeric code.
  if (node.error() == os::cm_no_such_devnode) return false;
  return std::unexpected("Windows could not verify the com0com endpoint (code " + std::to_string(node.error()) + ").");
}

bool all_endpoints_gone(os::ConfigManager& config, PairNumber number) {
  const auto [a, b] = pair_endpoint_ids(number);
  for (const std::string& identity : {a, b}) {
    const auto exists = endpoint_node_exists(config, identity);
    // A lookup error counts as not gone, so true needs both endpoints confirmed absent.
    if (!exists || *exists) return false;
  }
  return true;
}

std::optional<os::DevNode> pair_bus_node(os::ConfigManager& config, PairNumber number) {
  const auto [a, b] = pair_endpoint_ids(number);
  std::optional<os::DevNode> parents[2];
  const std::string* ids[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    // Only present nodes count here; both endpoints must hang under one parent whose instance ID
    // starts, in any case, with the bus prefix.
    auto node = config.locate_devnode(*ids[i], os::LocateMode::present);
    if (!node) return std::nullopt;
    auto parent = config.parent(*node);
    if (!parent) return std::nullopt;
    parents[i] = std::move(*parent);
  }
  if (!(*parents[0] == *parents[1])) return std::nullopt;
  const auto id = devnode_instance_id(config, *parents[0]);
  if (!id || !upper_ascii(*id).starts_with(bus_prefix)) return std::nullopt;
  return parents[0];
}

std::optional<std::string> devnode_instance_id(os::ConfigManager& config, const os::DevNode& node) {
  std::vector<char16_t> buffer(devnode_id_buffer_units, u'\0');
  if (config.device_id(node, buffer) != os::cm_success) return std::nullopt;
  return text_from_wide_buffer(buffer);
}

std::optional<VirtualPair> read_virtual_pair(os::ConfigManager& config, const std::vector<Device>& list,
                                             PairNumber number) {
  // Both endpoints must be in the enumerated list, matched ignoring case. A pair whose ownership
  // cannot be read is still returned, with no ownership.
  const auto [a, b] = pair_endpoint_ids(number);
  const Device* simulator = nullptr;
  const Device* peer = nullptr;
  for (const Device& device : list) {
    if (simulator == nullptr && equal_ignoring_ascii_case(device.identity, a)) simulator = &device;
    if (peer == nullptr && equal_ignoring_ascii_case(device.identity, b)) peer = &device;
  }
  if (simulator == nullptr || peer == nullptr) return std::nullopt;

  std::optional<std::string> ownership;
  if (const auto bus = pair_bus_node(config, number)) {
    std::array<std::uint8_t, ownership_token_size> token{};
    os::PropertyRead read;
    // Ownership is kept only for a binary value of exactly the token's size, stored as lowercase
    // hex.
    if (config.get_property(*bus, OWNERSHIP_PROPERTY_KEY, token, read) == os::cm_success &&
        read.type == devprop_type_binary && read.size == ownership_token_size) {
      ownership = hex_lower(token);
    }
  }
  return VirtualPair{*simulator, *peer, std::move(ownership)};
}

std::vector<VirtualPair> collect_owned_pairs(os::ConfigManager& config, const std::vector<Device>& list) {
  std::vector<VirtualPair> owned;
  for (const Device& device : list) {
    const auto number = parse_pair_number(device.identity);
    if (!number) continue;
    // Each A-side device gives one candidate, and pairs without an ownership record are dropped.
    if (auto pair = read_virtual_pair(config, list, *number); pair && pair->ownership) owned.push_back(std::move(*pair));
  }
  return owned;
}

bool pair_endpoints_free(os::DeviceFiles& files, const VirtualPair& pair) {
  // The simulator's handle stays held while the peer is opened, so both endpoints must be free at
  // the same moment.
  auto simulator = files.open_unshared(pair.simulator.name);
  if (!simulator) return false;
  return files.open_unshared(pair.peer.name).has_value();
}

Result<std::string> locate_com0com_setup(os::Programs& programs) {
  // Program Files is searched before its 32-bit counterpart, and the first complete folder wins.
  for (const auto known : {os::KnownFolder::program_files, os::KnownFolder::program_files_x86}) {
    const auto root = programs.known_folder(known);
    if (!root) continue;
    const std::string folder = *root + "/com0com";
    // The tool runs with administrator rights: one that anybody else could change or replace
    // counts as not installed.
    const auto folder_info = programs.path_info(folder, false);
    if (!folder_info || folder_info->kind != os::PathKind::folder || folder_info->is_link ||
        !folder_info->administrator_only) {
      continue;
    }
    bool complete = true;
    // Both "setupc" and "setup.dll" must be plain files, not links, changeable only by
    // administrators.
    for (const char* name : {"setupc", "setup.dll"}) {
      const auto info = programs.path_info(folder + "/" + name, false);
      complete = complete && info && info->kind == os::PathKind::file && !info->is_link && info->administrator_only;
    }
    if (complete) return folder + "/setupc";
  }
  return std::unexpected(std::string("Install com0com and its setup tools in Program Files to create a virtual COM port."));
}

Result<std::uint32_t> run_provisioning_helper(os::Programs& programs, std::string_view arguments) {
  WREN_TRY(const std::string helper, helper_executable_path(programs));
  auto process = launch_elevated(programs, helper, arguments);
  if (!process) {
    // A declined elevation prompt gets its own message rather than the launch failure text.
    if (process.error().code == os::elevation_cancelled_code) {
      return std::unexpected(std::string("Virtual COM setup was cancelled."));
    }
    return std::unexpected("Could not launch the virtual COM setup helper. " + process.error().text);
  }
  auto ended = (*process)->wait_for(provisioning_wait);
  if (!ended) return std::unexpected("Could not wait for virtual COM setup. " + ended.error().text);
  // After 60 seconds the helper may still be running, so the user is told to refresh before
  // retrying.
  if (!*ended) return std::unexpected(std::string("Virtual COM setup is still running. Refresh ports before trying again."));
  return **ended;
}

std::string setup_failed_message(PairNumber number, std::uint32_t code) {
  // The exit code is shown as a signed 32-bit number, so 4294967295 appears as -1.
  return "com0com setup failed for pair " + std::to_string(number) + " (exit code " +
         std::to_string(static_cast<std::int32_t>(code)) + ").";
}

std::string removal_failed_message(std::uint32_t code) {
  return "Windows could not complete virtual COM removal (code " + std::to_string(static_cast<std::int32_t>(code)) +
         "). Refresh ports and check Device Manager.";
}

Result<VirtualPair> create_owned_pair(const VirtualPortsPlatform& platform) {
  // The path is not used further: `tapline` finds the tool again on its own.
  WREN_TRY(locate_com0com_setup(platform.programs));
  WREN_TRY(check_driver_packages(platform.drivers));
  WREN_TRY(const PairNumber number, choose_pair_number(platform.config));

  WREN_TRY(const std::uint32_t code, run_provisioning_helper(platform.programs, "--virtual-create " + std::to_string(number)));
  // Codes 2 and 4 have their own messages; any other non-zero code is reported with the pair
  // number.
  switch (code) {
    case 0: break;
    case 2: return std::unexpected(std::string(busy_text));
    case 4: return std::unexpected(std::string("Windows created the pair but could not register it as owned by Wrenport."));
    default: return std::unexpected(setup_failed_message(number, code));
  }

  const auto deadline = std::chrono::steady_clock::now() + result_wait;
  for (;;) {
    WREN_TRY(const auto list, enumerate_com_ports(platform.devices));
    // Success needs both endpoints enumerated and the bus carrying a readable ownership record.
    if (auto pair = read_virtual_pair(platform.config, list, number); pair && pair->ownership) return std::move(*pair);
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(std::string("Windows did not expose both COM endpoints with their ownership record."));
    }
    std::this_thread::sleep_for(result_poll_interval);
  }
}

Result<std::vector<VirtualPair>> list_owned_pairs(const VirtualPortsPlatform& platform) {
  WREN_TRY(const auto list, enumerate_com_ports(platform.devices));
  return collect_owned_pairs(platform.config, list);
}

Result<void> delete_owned_pair(const VirtualPortsPlatform& platform, std::string_view identity,
                                                   std::string_view token) {
  const auto number = parse_pair_number(identity);
  // An identity that is not an A-side endpoint ID is answered as not owned.
  if (!number) return std::unexpected(std::string(not_owned_text));
  WREN_TRY(const auto list, enumerate_com_ports(platform.devices));
  const auto pair = read_virtual_pair(platform.config, list, *number);
  // The token is compared with the ownership read now, so a pair that is not enumerated, has no
  // record or carries another token is answered as not owned.
  if (!pair || !pair->ownership || *pair->ownership != token) return std::unexpected(std::string(not_owned_text));
  // Both endpoints are checked before the elevated helper is launched.
  if (!pair_endpoints_free(platform.device_files, *pair)) return std::unexpected(peer_in_use_text(*pair));

  WREN_TRY(const std::uint32_t code, run_provisioning_helper(platform.programs, "--virtual-remove " +
                                                                                   std::to_string(*number) + " " +
                                                                                   std::string(token)));
  switch (code) {
    case 0:
      // Exit code 0 is accepted when both endpoints are confirmed gone, or when those still
      // present do not show this token because another pair took the number. Otherwise the removal
      // is reported as failed with code 0.
      if (all_endpoints_gone(platform.config, *number) || !removed_pair_remains(platform.config, *number, token)) {
        return {};
      }
      return std::unexpected(removal_failed_message(0));
    case 2: return std::unexpected(std::string(busy_text));
    case 4: return std::unexpected(std::string(not_owned_text));
    case 5: return std::unexpected(peer_in_use_text(*pair));
    case 8: return std::unexpected(std::string("Windows requires a restart to finish removing the virtual COM pair."));
    default: return std::unexpected(removal_failed_message(code));
  }
}

}  // namespace wren
