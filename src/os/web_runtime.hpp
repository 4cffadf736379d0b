#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "os/error.hpp"

namespace wren::os {

// What start-up asks the platform before any window exists: where the running program lies,
// whether the system's web runtime is usable, and the process environment that the web runtime
// reads when it starts its helper processes. Called on the main thread while the process runs no
// other thread of its own.
class WebRuntime {
 public:
  virtual ~WebRuntime() = default;

  // The full path of the running executable, links resolved.
  [[nodiscard]] virtual Result<std::filesystem::path> executable_path() = 0;

  // The version text of the web runtime installed on the system; an error when that runtime is
  // missing or incomplete.
  [[nodiscard]] virtual Result<std::string> installed_runtime_version() = 0;

  // Sets one variable of the process environment (replacing an existing value).
  [[nodiscard]] virtual Result<void> set_environment_variable(std::string_view name, std::string_view value) = 0;
};

}  // namespace wren::os
