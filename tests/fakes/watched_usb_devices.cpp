/*
 * Forwards each call to the real device tree while recording the located instance IDs and running
 * one-shot test actions. Every opened hub is wrapped in WatchedHub, which reports each finished
 * request back to the owner. The owner counts requests per kind across all hubs and fires the
 * hooks whose count matches. The tree must outlive its hubs, which hold a reference to it.
 */
#include "fakes/watched_usb_devices.hpp"

#include <algorithm>
#include <utility>

namespace wren::testing {

class WatchedHub final : public os::UsbHub {
 public:
  WatchedHub(std::unique_ptr<os::UsbHub> real, WatchedUsbDevices& owner) : real_(std::move(real)), owner_(owner) {}

  os::Result<std::size_t> request(os::HubRequest request, std::span<std::uint8_t> buffer) override {
    auto answer = real_->request(request, buffer);
    // Reported after the real request returns, whether it succeeded or not.
    owner_.hub_request_done(request);
    return answer;
  }

 private:
  std::unique_ptr<os::UsbHub> real_;
  WatchedUsbDevices& owner_;
};

void WatchedUsbDevices::after_hub_request(os::HubRequest request, int count, std::function<void()> action) {
  hooks_.push_back(Hook{request, count, std::move(action)});
}

os::Result<os::DeviceNode> WatchedUsbDevices::locate_node(std::u16string_view instance_id) {
  located_.emplace_back(instance_id);
  return real_.locate_node(instance_id);
}

os::Result<std::size_t> WatchedUsbDevices::registry_property(const os::DeviceNode& node, os::DeviceRegistryProperty property,
                                                             std::span<std::uint8_t> buffer) {
  auto answer = real_.registry_property(node, property, buffer);
  for (auto& [watched, action] : property_hooks_) {
    // std::exchange empties the action before it is called, so each action runs at most once, even
    // if it reads the property again.
    if (watched == property && action) std::exchange(action, nullptr)();
  }
  return answer;
}

os::Result<std::unique_ptr<os::UsbHub>> WatchedUsbDevices::open_hub(std::u16string_view interface_path) {
  if (hub_open_failure_) {
    // The failure is used up, so only the next open fails.
    auto error = std::move(*hub_open_failure_);
    hub_open_failure_.reset();
    return std::unexpected(std::move(error));
  }
  auto hub = real_.open_hub(interface_path);
  if (!hub) return std::unexpected(hub.error());
  return std::make_unique<WatchedHub>(std::move(*hub), *this);
}

void WatchedUsbDevices::hub_request_done(os::HubRequest request) {
  // The first request of a kind inserts its count at zero. The second request of that kind then
  // gives count 2 and fires the hooks set for 2.
  auto counted = std::find_if(request_counts_.begin(), request_counts_.end(), [&](const auto& c) { return c.first == request; });
  if (counted == request_counts_.end()) counted = request_counts_.insert(request_counts_.end(), {request, 0});
  const int count = ++counted->second;
  for (auto& hook : hooks_) {
    if (hook.request == request && hook.count == count && hook.action) std::exchange(hook.action, nullptr)();
  }
}

}  // namespace wren::testing
