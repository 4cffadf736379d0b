#pragma once

// Where the layer keeps and finds the system's installed things. Every location sits under one
// system root (WRENPORT_SYSTEM_ROOT, default "/"), so a test moves them all into a temporary
// folder at once.

#include <string>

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
[[nodiscard]] inline std::string device_registry_folder(const std::string& root) {
  return under_root(root, "var/lib/wrenport/devices");
}
// Lock files of the system (root-owned folder, so a normal user cannot replace a lock).
[[nodiscard]] inline std::string lock_folder(const std::string& root) { return under_root(root, "run/wrenport"); }

}  // namespace wren::os
