#pragma once

// Virtual COM pairs: creating a null-modem pair marked as this program's own, listing the pairs it
// owns and removing them again. Everything that needs administrator rights runs in `tapline`'s
// provisioning mode, started elevated; this module checks what it can before a run and checks the
// result afterwards. The same operations serve `tapline` itself.
//
// Threads: any thread; nothing is kept between calls. Creation and deletion block for up to a
// minute (the elevation prompt, the run, the wait for the result), so they run on blocking workers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "lib/records.hpp"
#include "os/config_manager.hpp"
#include "os/device_files.hpp"
#include "os/driver_store.hpp"
#include "os/port_devices.hpp"
#include "os/programs.hpp"

namespace wren {

// The device property that marks a pair as owned: 16 token bytes of type binary on its bus device.
inline constexpr os::DevPropKey OWNERSHIP_PROPERTY_KEY{
    {0x5b, 0x1e, 0x7a, 0x93, 0x2c, 0x4d, 0x4f, 0x61, 0x9a, 0x0e, 0x63, 0xd7, 0x21, 0xb8, 0x4c, 0x05}, 2};
inline constexpr std::uint32_t devprop_type_binary = 0x1003;
inline constexpr std::size_t ownership_token_size = 16;

inline constexpr std::string_view not_owned_text = "This virtual COM pair is no longer registered as owned by Wrenport.";

using PairNumber = std::uint16_t;

struct VirtualPortsPlatform {
  os::PortDevices& devices;
  os::ConfigManager& config;
  os::DriverStore& drivers;
  os::DeviceFiles& device_files;
  os::Programs& programs;
};

// A pair number as text: an optional "+", then decimal digits only (leading zeros allowed), at most
// 255; a value that overflows 16 bits is refused like one above 255.
[[nodiscard]] std::optional<PairNumber> pair_number_from_text(std::string_view text);
// The number of an A endpoint's identity (any letter case), or nothing for every other identity.
[[nodiscard]] std::optional<PairNumber> parse_pair_number(std::string_view identity);
[[nodiscard]] std::pair<std::string, std::string> pair_endpoint_ids(PairNumber number);
[[nodiscard]] Result<bool> endpoint_node_exists(os::ConfigManager& config, std::string_view identity);
[[nodiscard]] bool all_endpoints_gone(os::ConfigManager& config, PairNumber number);
[[nodiscard]] bool pair_endpoints_free(os::DeviceFiles& files, const VirtualPair& pair);
[[nodiscard]] std::optional<os::DevNode> pair_bus_node(os::ConfigManager& config, PairNumber number);
[[nodiscard]] std::optional<std::string> devnode_instance_id(os::ConfigManager& config, const os::DevNode& node);
[[nodiscard]] std::optional<VirtualPair> read_virtual_pair(os::ConfigManager& config, const std::vector<Device>& list,
                                                           PairNumber number);
[[nodiscard]] std::vector<VirtualPair> collect_owned_pairs(os::ConfigManager& config, const std::vector<Device>& list);
// The path of the setup tool "setupc" in the "com0com" folder of the program-files roots, where
// nobody but the administrator can change the tool, its marker or the folders that hold them.
[[nodiscard]] Result<std::string> locate_com0com_setup(os::Programs& programs);
// Runs `tapline` elevated with `arguments` and answers its exit code (waiting at most 60 s).
[[nodiscard]] Result<std::uint32_t> run_provisioning_helper(os::Programs& programs,
                                                                              std::string_view arguments);
[[nodiscard]] std::string setup_failed_message(PairNumber number, std::uint32_t code);
[[nodiscard]] std::string removal_failed_message(std::uint32_t code);

// The command bodies.
[[nodiscard]] Result<VirtualPair> create_owned_pair(const VirtualPortsPlatform& platform);
[[nodiscard]] Result<std::vector<VirtualPair>> list_owned_pairs(const VirtualPortsPlatform& platform);
[[nodiscard]] Result<void> delete_owned_pair(const VirtualPortsPlatform& platform,
                                                                 std::string_view identity, std::string_view token);

}  // namespace wren
