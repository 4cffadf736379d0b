#pragma once

// The configuration manager as the virtual-pair code needs it: device nodes located by instance
// id (present only, or also installed but not present), their parents and ids, device properties,
// removal of a subtree, and the device information sets that uninstall a device. Results are the
// configuration manager's own codes (`cm_*` below), so the callers can branch on them and show
// them.
//
// Threads: any thread, also several at once. A `DeviceInfoSet` is used by one thread at a time
// and released when dropped.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "os/error.hpp"

namespace wren::os {

inline constexpr std::uint32_t cm_success = 0;
inline constexpr std::uint32_t cm_buffer_small = 26;
inline constexpr std::uint32_t cm_no_such_devnode = 13;
inline constexpr std::uint32_t cm_no_such_value = 37;
inline constexpr std::uint32_t cm_remove_vetoed = 23;
inline constexpr std::uint32_t cm_failure = 19;
inline constexpr std::uint32_t cm_access_denied = 51;

template <class T>
using CmResult = std::expected<T, std::uint32_t>;

// A device node: a handle that compares equal for the same device.
struct DevNode {
  std::string key;
  friend bool operator==(const DevNode&, const DevNode&) = default;
};

enum class LocateMode : std::uint8_t { present, present_or_phantom };

// A device property key: a GUID (16 bytes in stored order) and a property id.
struct DevPropKey {
  std::uint8_t guid[16];
  std::uint32_t pid;
};

struct PropertyRead {
  std::uint32_t type = 0;
  std::uint32_t size = 0;  // the value's size in bytes
};

// A device information set; destroying it releases the devices it holds.
class DeviceInfoSet {
 public:
  virtual ~DeviceInfoSet() = default;

  // Adds the device with `instance_id` to the set and answers its node.
  [[nodiscard]] virtual Result<DevNode> open_device_info(std::string_view instance_id) = 0;
  // Uninstalls a device of the set: true when a restart is needed to finish.
  [[nodiscard]] virtual Result<bool> uninstall_device(const DevNode& node) = 0;
};

class ConfigManager {
 public:
  virtual ~ConfigManager() = default;

  [[nodiscard]] virtual CmResult<DevNode> locate_devnode(std::string_view instance_id, LocateMode mode) = 0;
  [[nodiscard]] virtual CmResult<DevNode> parent(const DevNode& node) = 0;
  // The instance id with its NUL into `buffer`.
  [[nodiscard]] virtual std::uint32_t device_id(const DevNode& node, std::span<char16_t> buffer) = 0;
  // Reads a property into `buffer`; `read.size` is the value's size (also when it did not fit).
  [[nodiscard]] virtual std::uint32_t get_property(const DevNode& node, const DevPropKey& key,
                                                   std::span<std::uint8_t> buffer, PropertyRead& read) = 0;
  [[nodiscard]] virtual std::uint32_t set_property(const DevNode& node, const DevPropKey& key, std::uint32_t type,
                                                   std::span<const std::uint8_t> value) = 0;
  // Stops the node and its children unless one of them is in use (`cm_remove_vetoed`); without
  // any user interface and without asking for a restart.
  [[nodiscard]] virtual std::uint32_t query_and_remove_subtree(const DevNode& node) = 0;
  // An empty device information set of no class.
  [[nodiscard]] virtual Result<std::unique_ptr<DeviceInfoSet>> create_device_info_list() = 0;
};

// The system's device registry (under WRENPORT_SYSTEM_ROOT when set).
[[nodiscard]] std::unique_ptr<ConfigManager> make_system_config_manager();

}  // namespace wren::os
