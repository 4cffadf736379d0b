/*
 * Reads the system root from the environment, with "/" for an unset or empty variable, and joins
 * relative paths onto a root.
 */
#include "os/linux/system_paths.hpp"

#include <cstdlib>

namespace wren::os {

std::string system_root_from_environment() {
  const char* value = std::getenv("WRENPORT_SYSTEM_ROOT");
  return value != nullptr && value[0] != '\0' ? std::string(value) : std::string("/");
}

std::string under_root(const std::string& root, const std::string& relative) {
  if (root.empty() || root.back() == '/') return root + relative;
  return root + "/" + relative;
}

}  // namespace wren::os
