/*
 * Scripts enumeration of present port devices. Each open_present_ports consumes the next scripted
 * FakeWalk and returns a FakePortDeviceSet over its devices, from which hardware keys, instance
 * ids and text properties are read by index. Sets and keys keep a reference to the FakePortDevices
 * that made them and, under its mutex, count opens, destructions, key opens and closes, and
 * property reads; calls() returns a snapshot of these counts. So the FakePortDevices must outlive
 * every set and key it hands out.
 */
#include "fakes/fake_port_devices.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace wren::testing {

class FakeRegistryKey final : public os::DeviceRegistryKey {
 public:
  FakeRegistryKey(FakePortDevices& owner, std::optional<std::u16string> port_name)
      : owner_(owner), port_name_(std::move(port_name)) {}
  // Counting closes in the destructor lets a test check that keys_closed matches keys_opened,
  // proving every key was released.
  ~FakeRegistryKey() override {
    std::lock_guard guard(owner_.mutex_);
    ++owner_.calls_.keys_closed;
  }

  os::Result<void> read_text_value(std::string_view name, std::span<char16_t> buffer) override {
    // Only PortName is scripted; any other name fails the test and answers ENOENT, as does a
    // device with no port name.
    EXPECT_EQ(name, "PortName");
    if (name != "PortName" || !port_name_) return std::unexpected(os::error_from_errno(ENOENT));
    return os::copy_text_to_buffer(*port_name_, buffer);
  }

 private:
  FakePortDevices& owner_;
  std::optional<std::u16string> port_name_;
};

class FakePortDeviceSet final : public os::PortDeviceSet {
 public:
  FakePortDeviceSet(FakePortDevices& owner, FakeWalk walk) : owner_(owner), walk_(std::move(walk)) {}
  ~FakePortDeviceSet() override {
    std::lock_guard guard(owner_.mutex_);
    ++owner_.calls_.sets_destroyed;
  }

  os::Result<bool> enumerate(std::uint32_t index) override {
    // With two devices, indices 0 and 1 answer true; index 2 answers the scripted enumerate_error
    // if one is set, otherwise false, ending the walk.
    if (index < walk_.devices.size()) return true;
    if (walk_.enumerate_error) return std::unexpected(*walk_.enumerate_error);
    return false;
  }

  os::Result<std::unique_ptr<os::DeviceRegistryKey>> open_hardware_key(std::uint32_t index) override {
    const FakePortDevice& device = at(index);
    // A refused key is not counted, so keys_opened counts only keys handed out.
    if (!device.key_opens) return std::unexpected(os::error_from_errno(ENOENT));
    {
      std::lock_guard guard(owner_.mutex_);
      ++owner_.calls_.keys_opened;
    }
    return std::make_unique<FakeRegistryKey>(owner_, device.port_name);
  }

  os::Result<void> instance_id(std::uint32_t index, std::span<char16_t> buffer) override {
    const FakePortDevice& device = at(index);
    if (!device.instance_id) return std::unexpected(os::error_from_errno(ENXIO));
    return os::copy_text_to_buffer(*device.instance_id, buffer);
  }

  os::Result<void> text_property(std::uint32_t index, os::DeviceTextProperty property,
                                 std::span<char16_t> buffer) override {
    {
      std::lock_guard guard(owner_.mutex_);
      // The read is counted before the index check, so a read of an unenumerated index still
      // counts.
      ++owner_.calls_.property_reads;
    }
    const FakePortDevice& device = at(index);
    // Any property other than friendly_name reads the description.
    const auto& text = property == os::DeviceTextProperty::friendly_name ? device.friendly_name : device.description;
    if (!text) return std::unexpected(os::error_from_errno(ENOENT));
    return os::copy_text_to_buffer(*text, buffer);
  }

 private:
  const FakePortDevice& at(std::uint32_t index) {
    if (index >= walk_.devices.size()) {
      ADD_FAILURE() << "device index " << index << " used but never enumerated";
      // A shared default device is returned so that the caller gets a value and the test goes on
      // after the failure.
      static const FakePortDevice none{};
      return none;
    }
    return walk_.devices[index];
  }

  FakePortDevices& owner_;
  FakeWalk walk_;
};

void FakePortDevices::script_walk(FakeWalk walk) {
  std::lock_guard guard(mutex_);
  walks_.push_back(std::move(walk));
}

os::Result<std::unique_ptr<os::PortDeviceSet>> FakePortDevices::open_present_ports() {
  // The walk is moved out under the lock, and the set is built after the lock is released.
  FakeWalk walk;
  {
    std::lock_guard guard(mutex_);
    if (walks_.empty()) {
      ADD_FAILURE() << "open_present_ports called with no walk scripted";
      return std::unexpected(os::error_with_text("no walk scripted"));
    }
    walk = std::move(walks_.front());
    walks_.pop_front();
    // A scripted open error consumes the walk but is not counted in sets_opened.
    if (walk.open_error) return std::unexpected(*walk.open_error);
    ++calls_.sets_opened;
  }
  return std::make_unique<FakePortDeviceSet>(*this, std::move(walk));
}

FakePortDevices::Calls FakePortDevices::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

std::size_t FakePortDevices::walks_left() const {
  std::lock_guard guard(mutex_);
  return walks_.size();
}

FakePortDevice fake_com_port(std::u16string name, std::u16string identity, std::u16string friendly_name) {
  // The leading flag is set, the three texts fill the next fields in order, and the last field is
  // left empty.
  return FakePortDevice{true, std::move(name), std::move(identity), std::move(friendly_name), std::nullopt};
}

}  // namespace wren::testing
