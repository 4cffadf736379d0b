#include "os/config_manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "os/linux/open_handles.hpp"
#include "os/linux/posix_files.hpp"
#include "os/linux/relay_service.hpp"
#include "os/linux/system_paths.hpp"
#include "os/linux/sysfs_port_devices.hpp"
#include "os/linux/virtual_pair_registry.hpp"
#include "os/utf8.hpp"

namespace wren::os {

namespace {

constexpr std::string_view root_node = "HTREE\\ROOT\\0";
constexpr auto relay_release_wait = std::chrono::seconds(15);
// How long a release waits before it asks a replaced process again.
constexpr auto relay_ask_again_pause = std::chrono::milliseconds(20);

std::string property_name(const DevNode& node, const DevPropKey& key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string name = node.key;
  for (char& c : name) {
    if (c == '\\') c = '#';
  }
  name += '.';
  for (const std::uint8_t byte : key.guid) {
    name += digits[byte >> 4];
    name += digits[byte & 0xF];
  }
  return name + "." + std::to_string(key.pid);
}

std::uint32_t cm_code_of(const Error& error) {
  return error.kind == ErrorKind::access_denied ? cm_access_denied : cm_failure;
}

// Asks the relay service to let go of the pair. The answer comes once neither of its processes
// holds anything of the pair; when it was the last pair the service ends, and the release is over
// once both processes have. No service running serves nothing: there is nothing to stop. A copier
// that stops answering is replaced by the keeper, which holds every pair, so the wait is long enough
// for that; a service that has not answered by then (a process stopped, say) is left alone, and so
// is every other pair it serves: the release fails.
Result<void> stop_relay(const std::string& system_root, const RegisteredPair& pair) {
  const auto deadline = RelayClock::now() + relay_release_wait;
  for (;;) {
    auto answer = ask_relay_service(system_root, "release " + pair.bus_id, deadline);
    if (!answer && (answer.error().code == ENOENT || answer.error().code == ECONNREFUSED)) return {};
    // A process replaced while it answered: asked again.
    if (!answer && answer.error().code == ECONNRESET && RelayClock::now() < deadline) {
      std::this_thread::sleep_for(relay_ask_again_pause);
      continue;
    }
    if (!answer) return std::unexpected(answer.error());
    if (answer->line == released_answer) return {};
    if (answer->line == ended_answer) {
      if (wait_processes_ended(answer->processes, deadline)) return {};
      return std::unexpected(error_from_errno(ETIMEDOUT));
    }
    if (answer->line.starts_with(failed_answer)) {
      return std::unexpected(error_with_text(answer->line.substr(failed_answer.size())));
    }
    return std::unexpected(error_from_errno(EPROTO));
  }
}

bool endpoint_in_use(const std::string& link) {
  const auto device = char_device_of(link);
  return device && device_open_elsewhere(*device, -1);
}

// Removes an endpoint's device path, never through a link in the folders above it.
void remove_device_path(const std::string& link) {
  auto folder = open_trusted_folder(parent_folder(link));
  if (folder) ::unlinkat(folder->get(), last_component(link).c_str(), 0);
}

class RegistryDeviceInfoSet final : public DeviceInfoSet {
 public:
  RegistryDeviceInfoSet(std::string root, VirtualPairRegistry registry)
      : root_(std::move(root)), registry_(std::move(registry)) {}

  Result<DevNode> open_device_info(std::string_view instance_id) override {
    auto pair = registry_.find_by_instance_id(std::string(instance_id));
    if (!pair) return std::unexpected(pair.error());
    if (!*pair) return std::unexpected(error_from_errno(ENOENT));
    return DevNode{upper_ascii(std::string(instance_id))};
  }

  Result<bool> uninstall_device(const DevNode& node) override {
    auto pair = registry_.find_by_instance_id(node.key);
    if (!pair) return std::unexpected(pair.error());
    if (!*pair || (*pair)->bus_id != node.key) return std::unexpected(error_from_errno(ENOENT));
    if (auto stopped = stop_relay(root_, **pair); !stopped) return std::unexpected(stopped.error());
    // A relay that was killed left its device paths behind.
    remove_device_path((*pair)->link_a);
    remove_device_path((*pair)->link_b);
    if (auto removed = registry_.remove_pair(**pair); !removed) return std::unexpected(removed.error());
    return false;
  }

 private:
  std::string root_;
  VirtualPairRegistry registry_;
};

class RegistryConfigManager final : public ConfigManager {
 public:
  explicit RegistryConfigManager(std::string root) : root_(root), registry_(std::move(root)) {}

  CmResult<DevNode> locate_devnode(std::string_view instance_id, LocateMode mode) override {
    auto pair = find(instance_id);
    if (!pair) return std::unexpected(pair.error());
    if (mode == LocateMode::present && !pair->served) {
      return std::unexpected(cm_no_such_devnode);
    }
    return DevNode{upper_ascii(std::string(instance_id))};
  }

  CmResult<DevNode> parent(const DevNode& node) override {
    auto pair = find(node.key);
    if (!pair) return std::unexpected(pair.error());
    if (node.key == pair->bus_id) return DevNode{std::string(root_node)};
    return DevNode{pair->bus_id};
  }

  std::uint32_t device_id(const DevNode& node, std::span<char16_t> buffer) override {
    return copy_text_to_buffer(utf16_from_utf8(node.key), buffer) ? cm_success : cm_buffer_small;
  }

  std::uint32_t get_property(const DevNode& node, const DevPropKey& key, std::span<std::uint8_t> buffer,
                             PropertyRead& read) override {
    const auto bus = registry_.bus_id_of(node.key);
    if (!bus) return cm_code_of(bus.error());
    if (!*bus) return cm_no_such_devnode;
    auto stored = registry_.read_property(**bus, property_name(node, key));
    if (!stored) return stored.error().code == ENOENT ? cm_no_such_devnode : cm_code_of(stored.error());
    if (!*stored || (*stored)->size() < 4) return cm_no_such_value;
    const std::string& data = **stored;
    read.type = static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[0])) |
                static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[1])) << 8 |
                static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[2])) << 16 |
                static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[3])) << 24;
    read.size = static_cast<std::uint32_t>(data.size() - 4);
    if (read.size > buffer.size()) return cm_buffer_small;
    std::memcpy(buffer.data(), data.data() + 4, read.size);
    return cm_success;
  }

  std::uint32_t set_property(const DevNode& node, const DevPropKey& key, std::uint32_t type,
                             std::span<const std::uint8_t> value) override {
    auto pair = find(node.key);
    if (!pair) return pair.error();
    std::string data;
    for (int shift = 0; shift < 32; shift += 8) data += static_cast<char>((type >> shift) & 0xFF);
    data.append(reinterpret_cast<const char*>(value.data()), value.size());
    auto written = registry_.write_property(*pair, property_name(node, key), data);
    return written ? cm_success : cm_code_of(written.error());
  }

  std::uint32_t query_and_remove_subtree(const DevNode& node) override {
    auto pair = find(node.key);
    if (!pair) return pair.error();
    if (node.key != pair->bus_id) return cm_failure;  // endpoints go only with their bus
    if (endpoint_in_use(pair->link_a) || endpoint_in_use(pair->link_b)) return cm_remove_vetoed;
    auto stopped = stop_relay(root_, *pair);
    return stopped ? cm_success : cm_code_of(stopped.error());
  }

  Result<std::unique_ptr<DeviceInfoSet>> create_device_info_list() override {
    return std::unique_ptr<DeviceInfoSet>(std::make_unique<RegistryDeviceInfoSet>(root_, registry_));
  }

 private:
  CmResult<RegisteredPair> find(std::string_view instance_id) const {
    auto pair = registry_.find_by_instance_id(std::string(instance_id));
    if (!pair) return std::unexpected(cm_code_of(pair.error()));
    if (!*pair) return std::unexpected(cm_no_such_devnode);
    return std::move(**pair);
  }

  std::string root_;
  VirtualPairRegistry registry_;
};

}  // namespace

std::unique_ptr<ConfigManager> make_system_config_manager() {
  return std::make_unique<RegistryConfigManager>(system_root_from_environment());
}

}  // namespace wren::os
