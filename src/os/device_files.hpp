#pragma once

// Devices opened the way a program checks that nobody else uses them: for reading and writing
// with no sharing, so the open fails while any other handle to the device is open.
// Threads: any thread; dropping a `DeviceHandle` closes it.

#include <memory>
#include <string_view>

#include "os/error.hpp"

namespace wren::os {

class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;
};

class DeviceFiles {
 public:
  virtual ~DeviceFiles() = default;

  // Opens the existing COM port `port_name`; `busy` when another handle to it is open, `not_found`
  // when no such port is present.
  [[nodiscard]] virtual Result<std::unique_ptr<DeviceHandle>> open_unshared(std::string_view port_name) = 0;
};

// Ports found by name as `make_system_port_devices` and `make_elevated_port_devices` name them.
[[nodiscard]] std::unique_ptr<DeviceFiles> make_system_device_files();
[[nodiscard]] std::unique_ptr<DeviceFiles> make_elevated_device_files();

}  // namespace wren::os
