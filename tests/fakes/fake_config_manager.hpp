#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "os/config_manager.hpp"
#include "os/device_files.hpp"

namespace wren::testing {

// One scripted device node.
struct FakeNode {
  bool present = true;  // false: installed but not present (phantom)
  std::string parent;   // empty: no parent
};

struct FakeProperty {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> value;
};

// A scripted configuration manager: nodes by instance id (compared in upper case) and their
// properties. Removal and uninstalling are not scripted: a call fails the test.
class FakeConfigManager final : public os::ConfigManager {
 public:
  std::map<std::string, FakeNode> nodes;
  std::map<std::string, FakeProperty> properties;  // by node instance id, any key of property id 2
  std::map<std::string, std::uint32_t> property_failures;  // by node instance id: what a read answers
  std::optional<std::uint32_t> locate_failure;     // when set, every locate answers it

  // The two endpoints of pair `number` under the bus `bus` (present or not).
  void add_pair(unsigned number, const std::string& bus, bool present = true);

  os::CmResult<os::DevNode> locate_devnode(std::string_view instance_id, os::LocateMode mode) override;
  os::CmResult<os::DevNode> parent(const os::DevNode& node) override;
  std::uint32_t device_id(const os::DevNode& node, std::span<char16_t> buffer) override;
  std::uint32_t get_property(const os::DevNode& node, const os::DevPropKey& key, std::span<std::uint8_t> buffer,
                             os::PropertyRead& read) override;
  std::uint32_t set_property(const os::DevNode& node, const os::DevPropKey& key, std::uint32_t type,
                             std::span<const std::uint8_t> value) override;
  std::uint32_t query_and_remove_subtree(const os::DevNode& node) override;
  os::Result<std::unique_ptr<os::DeviceInfoSet>> create_device_info_list() override;
};

// Devices opened without sharing: the ports named in `busy` are held by someone else.
class FakeDeviceFiles final : public os::DeviceFiles {
 public:
  std::set<std::string> busy;
  os::Result<std::unique_ptr<os::DeviceHandle>> open_unshared(std::string_view port_name) override;
};

}  // namespace wren::testing
