#pragma once

// The driver packages installed in the system's INF folder and their driver-store locations,
// shaped like the platform's setup calls: texts come back in UTF-16 buffers that the caller
// provides. Threads: any thread.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "os/error.hpp"

namespace wren::os {

class DriverStore {
 public:
  virtual ~DriverStore() = default;

  // The names of the installed driver packages, each followed by a NUL, then one more NUL.
  // Answers the size that list needs in UTF-16 units; fills `buffer` only when it is large
  // enough (an empty buffer asks for the size alone), else fails with the size unknown.
  [[nodiscard]] virtual Result<std::size_t> inf_file_list(std::span<char16_t> buffer) = 0;
  // The full path of the package `inf_name` in the driver store, with its NUL.
  [[nodiscard]] virtual Result<void> driver_store_location(std::string_view inf_name, std::span<char16_t> buffer) = 0;
};

// The INF folder under WRENPORT_SYSTEM_ROOT (default "/").
[[nodiscard]] std::unique_ptr<DriverStore> make_system_driver_store();

}  // namespace wren::os
