#pragma once

// A USB device tree that hands every call to a real one (a sysfs fixture) and lets a test watch the
// calls, fail the hub open, or change the machine right after a given hub request, as a device
// unplugged between two steps would.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/usb_devices.hpp"

namespace wren::testing {

class WatchedUsbDevices final : public os::UsbDeviceTree {
 public:
  explicit WatchedUsbDevices(os::UsbDeviceTree& real) : real_(real) {}

  // The next `open_hub` fails with `error`.
  void fail_hub_open(os::Error error) { hub_open_failure_ = std::move(error); }
  // Runs `action` once, right after the `count`th request of kind `request` (from 1) on any hub.
  void after_hub_request(os::HubRequest request, int count, std::function<void()> action);

  // Runs `action` once, right after the first read of `property`.
  void after_property_read(os::DeviceRegistryProperty property, std::function<void()> action) {
    property_hooks_.emplace_back(property, std::move(action));
  }

  [[nodiscard]] const std::vector<std::u16string>& located() const { return located_; }

  os::Result<os::DeviceNode> locate_node(std::u16string_view instance_id) override;
  os::Result<os::DeviceNode> parent(const os::DeviceNode& node) override { return real_.parent(node); }
  os::Result<void> device_id(const os::DeviceNode& node, std::span<char16_t> buffer) override {
    return real_.device_id(node, buffer);
  }
  os::Result<void> hub_interface_list(std::u16string_view device_id, std::span<char16_t> buffer) override {
    return real_.hub_interface_list(device_id, buffer);
  }
  os::Result<std::size_t> registry_property(const os::DeviceNode& node, os::DeviceRegistryProperty property,
                                            std::span<std::uint8_t> buffer) override;
  os::Result<std::unique_ptr<os::UsbHub>> open_hub(std::u16string_view interface_path) override;

 private:
  friend class WatchedHub;
  void hub_request_done(os::HubRequest request);

  struct Hook {
    os::HubRequest request;
    int count;
    std::function<void()> action;
  };

  os::UsbDeviceTree& real_;
  std::optional<os::Error> hub_open_failure_;
  std::vector<Hook> hooks_;
  std::vector<std::pair<os::DeviceRegistryProperty, std::function<void()>>> property_hooks_;
  std::vector<std::pair<os::HubRequest, int>> request_counts_;
  std::vector<std::u16string> located_;
};

}  // namespace wren::testing
