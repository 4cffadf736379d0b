/*
 * Scripts the configuration manager and device-file interfaces for tests from plain maps that a
 * test fills in. locate_devnode turns an instance id into a DevNode whose key is the matching map
 * key. parent, device_id, get_property and set_property then look that key up in nodes or
 * properties. Removal and device information lists are not scripted, so calling them fails the
 * test. FakeDeviceFiles refuses to open any port named in busy.
 */
#include "fakes/fake_config_manager.hpp"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "os/linux/sysfs_port_devices.hpp"
#include "os/port_devices.hpp"
#include "os/utf8.hpp"

namespace wren::testing {

namespace {

// Only ASCII a to z change, so "cnca1" becomes "CNCA1"; every other byte, including UTF-8
// sequences, passes through unchanged.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// Keys are stored exactly as given while lookups upper-case the id, so bus must be written in
// upper case to be found. For number 3 this adds "COM0COM\PORT\CNCA3" and "...CNCB3" as children
// of bus, all three sharing one presence flag and replacing any earlier entries.
void FakeConfigManager::add_pair(unsigned number, const std::string& bus, bool present) {
  // Giving the bus a parent lets parent() climb from the bus without failing.
  nodes[bus] = FakeNode{present, "HTREE\\ROOT\\0"};
  nodes["COM0COM\\PORT\\CNCA" + std::to_string(number)] = FakeNode{present, bus};
  nodes["COM0COM\\PORT\\CNCB" + std::to_string(number)] = FakeNode{present, bus};
}

os::CmResult<os::DevNode> FakeConfigManager::locate_devnode(std::string_view instance_id, os::LocateMode mode) {
  // A scripted failure wins over every node.
  if (locate_failure) return std::unexpected(*locate_failure);
  const auto found = nodes.find(upper(instance_id));
  // In present mode a phantom node is reported missing; other modes still find it.
  if (found == nodes.end() || (mode == os::LocateMode::present && !found->second.present)) {
    return std::unexpected(os::cm_no_such_devnode);
  }
  // The stored key is returned, so later calls match nodes and properties by the upper-case form.
  return os::DevNode{found->first};
}

os::CmResult<os::DevNode> FakeConfigManager::parent(const os::DevNode& node) {
  const auto found = nodes.find(node.key);
  // Both an unknown key and a node with an empty parent answer no such devnode.
  if (found == nodes.end() || found->second.parent.empty()) return std::unexpected(os::cm_no_such_devnode);
  return os::DevNode{found->second.parent};
}

std::uint32_t FakeConfigManager::device_id(const os::DevNode& node, std::span<char16_t> buffer) {
  // The device id is the key in UTF-16; if the copy into buffer fails, the answer is buffer small.
  return os::copy_text_to_buffer(os::utf16_from_utf8(node.key), buffer) ? os::cm_success : os::cm_buffer_small;
}

std::uint32_t FakeConfigManager::get_property(const os::DevNode& node, const os::DevPropKey& key,
                                              std::span<std::uint8_t> buffer, os::PropertyRead& read) {
  // Any other property id marks the test failed, but the read still goes on.
  EXPECT_EQ(key.pid, 2u);
  // A scripted failure for the node is answered before any stored value.
  if (const auto failure = property_failures.find(node.key); failure != property_failures.end()) return failure->second;
  const auto found = properties.find(node.key);
  if (found == properties.end()) return os::cm_no_such_value;
  // Type and size are filled in before the size check, so a caller that gets cm_buffer_small still
  // learns the size it needs.
  read.type = found->second.type;
  read.size = static_cast<std::uint32_t>(found->second.value.size());
  if (read.size > buffer.size()) return os::cm_buffer_small;
  std::memcpy(buffer.data(), found->second.value.data(), read.size);
  return os::cm_success;
}

std::uint32_t FakeConfigManager::set_property(const os::DevNode& node, const os::DevPropKey&, std::uint32_t type,
                                              std::span<const std::uint8_t> value) {
  // The key is ignored: each node holds one property, and a later set replaces the earlier one.
  properties[node.key] = FakeProperty{type, std::vector<std::uint8_t>(value.begin(), value.end())};
  return os::cm_success;
}

std::uint32_t FakeConfigManager::query_and_remove_subtree(const os::DevNode& node) {
  ADD_FAILURE() << "unexpected removal of " << node.key;
  return os::cm_failure;
}

os::Result<std::unique_ptr<os::DeviceInfoSet>> FakeConfigManager::create_device_info_list() {
  ADD_FAILURE() << "unexpected device information set";
  return std::unexpected(os::error_from_errno(EINVAL));
}

os::Result<std::unique_ptr<os::DeviceHandle>> FakeDeviceFiles::open_unshared(std::string_view port_name) {
  // Names match exactly, with case counting, unlike locate_devnode.
  if (busy.contains(std::string(port_name))) return std::unexpected(os::error_from_errno(EBUSY));
  return std::make_unique<os::DeviceHandle>();
}

}  // namespace wren::testing
