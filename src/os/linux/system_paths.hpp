#pragma once

// Where the layer keeps and finds the system's installed things. Every location sits under one
// system root (WRENPORT_SYSTEM_ROOT, default "/"), so a test moves them all into a temporary
// folder at once.

#include <string>
#include <string_view>

namespace wren::os {

// WRENPORT_SYSTEM_ROOT when set, else "/".
[[nodiscard]] std::string system_root_from_environment();

// "<root>/" + relative, without a doubled slash.
[[nodiscard]] std::string under_root(const std::string& root, const std::string& relative);

// The two program-files roots, in the order a program finder tries them.
[[nodiscard]] inline std::string program_files_folder(const std::string& root) { return under_root(root, "opt"); }
[[nodiscard]] inline std::string program_files_x86_folder(const std::string& root) {
  return under_root(root, "usr/local/lib");
}
// The installed driver packages ("oemN.inf", each a link into the driver store).
[[nodiscard]] inline std::string inf_folder(const std::string& root) { return under_root(root, "var/lib/wrenport/inf"); }
[[nodiscard]] inline std::string driver_store_folder(const std::string& root) {
  return under_root(root, "var/lib/wrenport/driver-store");
}
// The device registry of virtual pairs and the system's lock files, beneath the root.
inline constexpr std::string_view device_registry_beneath_root = "var/lib/wrenport/devices";
inline constexpr std::string_view lock_folder_beneath_root = "run/wrenport";
// The COM numbers that the registry's pairs hold, one entry each (virtual_pair_registry.hpp).
inline constexpr std::string_view held_port_numbers_beneath_root = "var/lib/wrenport/held-port-numbers";
// Where the registry keeps the folders of pairs that are not in their own number's folder.
inline constexpr std::string_view pair_folders_beneath_root = "var/lib/wrenport/pair-folders";
[[nodiscard]] inline std::string device_registry_folder(const std::string& root) {
  return under_root(root, std::string(device_registry_beneath_root));
}

}  // namespace wren::os
