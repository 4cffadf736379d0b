#include "os/config_manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "os/linux/open_handles.hpp"
#include "os/linux/posix_files.hpp"
#include "os/linux/system_paths.hpp"
#include "os/linux/sysfs_port_devices.hpp"
#include "os/linux/virtual_pair_registry.hpp"
#include "os/utf8.hpp"

namespace wren::os {

namespace {

constexpr std::uint32_t cm_access_denied = 51;
constexpr std::string_view root_node = "HTREE\\ROOT\\0";
constexpr auto relay_stop_grace = std::chrono::seconds(5);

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

// Whether every one of `processes` has ended: a pidfd turns readable once the whole process is
// gone, its descriptors closed. Its lock leaves the kernel's table earlier, while it still exits.
bool all_ended(const std::vector<Fd>& processes) {
  std::vector<pollfd> waits;
  for (const auto& process : processes) waits.push_back(pollfd{process.get(), POLLIN, 0});
  return ::poll(waits.data(), waits.size(), 0) == static_cast<int>(waits.size());
}

bool wait_until_stopped(const VirtualPairRegistry& registry, const RegisteredPair& pair,
                        const std::vector<Fd>& processes, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (registry.relay_running(pair) || !all_ended(processes)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The relay's processes, each held through a pidfd so that a reused process id is never signalled.
std::vector<Fd> relay_processes(const VirtualPairRegistry& registry, const RegisteredPair& pair) {
  std::vector<Fd> processes;
  for (const auto* file : {"relay.pid", "keeper.pid"}) {
    auto text = registry.read_relay_file(pair, file);
    if (!text) continue;
    int pid = 0;
    std::from_chars(text->data(), text->data() + text->size(), pid);
    if (pid <= 1) continue;
    Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (process.valid()) processes.push_back(std::move(process));
  }
  return processes;
}

// Ends the pair's relay: asked first, then killed. Either of its two processes, asked, ends both;
// killed, each would bring the other back, so both are. A relay that already ended is no failure.
Result<void> stop_relay(const VirtualPairRegistry& registry, const RegisteredPair& pair) {
  if (!registry.relay_running(pair)) return {};
  const auto processes = relay_processes(registry, pair);
  // Checked again once the processes are held: ids read from a relay that ended since are not
  // its.
  if (!registry.relay_running(pair)) return {};
  for (const int signal : {SIGTERM, SIGKILL}) {
    for (const auto& process : processes) (void)::syscall(SYS_pidfd_send_signal, process.get(), signal, nullptr, 0);
    if (wait_until_stopped(registry, pair, processes, relay_stop_grace)) return {};
  }
  return std::unexpected(error_from_errno(ETIMEDOUT));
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
  explicit RegistryDeviceInfoSet(VirtualPairRegistry registry) : registry_(std::move(registry)) {}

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
    if (auto stopped = stop_relay(registry_, **pair); !stopped) return std::unexpected(stopped.error());
    // A relay that was killed left its device paths behind.
    remove_device_path((*pair)->link_a);
    remove_device_path((*pair)->link_b);
    if (auto removed = registry_.remove_pair(**pair); !removed) return std::unexpected(removed.error());
    return false;
  }

 private:
  VirtualPairRegistry registry_;
};

class RegistryConfigManager final : public ConfigManager {
 public:
  explicit RegistryConfigManager(VirtualPairRegistry registry) : registry_(std::move(registry)) {}

  CmResult<DevNode> locate_devnode(std::string_view instance_id, LocateMode mode) override {
    auto pair = find(instance_id);
    if (!pair) return std::unexpected(pair.error());
    if (mode == LocateMode::present && !registry_.relay_running(*pair)) {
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
    auto pair = find(node.key);
    if (!pair) return pair.error();
    auto stored = registry_.read_property(*pair, property_name(node, key));
    if (!stored) return cm_code_of(stored.error());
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
    auto stopped = stop_relay(registry_, *pair);
    return stopped ? cm_success : cm_code_of(stopped.error());
  }

  Result<std::unique_ptr<DeviceInfoSet>> create_device_info_list() override {
    return std::unique_ptr<DeviceInfoSet>(std::make_unique<RegistryDeviceInfoSet>(registry_));
  }

 private:
  CmResult<RegisteredPair> find(std::string_view instance_id) const {
    auto pair = registry_.find_by_instance_id(std::string(instance_id));
    if (!pair) return std::unexpected(cm_code_of(pair.error()));
    if (!*pair) return std::unexpected(cm_no_such_devnode);
    return std::move(**pair);
  }

  VirtualPairRegistry registry_;
};

}  // namespace

std::unique_ptr<ConfigManager> make_system_config_manager() {
  return std::make_unique<RegistryConfigManager>(VirtualPairRegistry(system_root_from_environment()));
}

}  // namespace wren::os
