#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/port_devices.hpp"

namespace wren::testing {

// One device of a scripted Ports-class walk. Texts are delivered with the platform's buffer rule
// (`os::copy_text_to_buffer`), so a text too long for the caller's buffer fails like the real call.
struct FakePortDevice {
  bool key_opens = true;                       // false: the hardware key cannot be opened
  std::optional<std::u16string> port_name;     // nullopt: no "PortName" value
  std::optional<std::u16string> instance_id;   // nullopt: the id cannot be read
  std::optional<std::u16string> friendly_name;
  std::optional<std::u16string> description;
};

// One scripted walk: the set fails to open, or it holds `devices` and then answers "no more
// items", or `enumerate_error` at the index after the last device.
struct FakeWalk {
  std::optional<os::Error> open_error;
  std::vector<FakePortDevice> devices;
  std::optional<os::Error> enumerate_error;
};

// Each `open_present_ports` takes the next scripted walk; an open with nothing scripted fails the
// test. Counts the calls the inventory makes, to check what it reads.
class FakePortDevices final : public os::PortDevices {
 public:
  void script_walk(FakeWalk walk);

  os::Result<std::unique_ptr<os::PortDeviceSet>> open_present_ports() override;

  struct Calls {
    int sets_opened = 0;
    int sets_destroyed = 0;
    int keys_opened = 0;
    int keys_closed = 0;
    int property_reads = 0;
  };
  [[nodiscard]] Calls calls() const;
  [[nodiscard]] std::size_t walks_left() const;

 private:
  friend class FakePortDeviceSet;
  friend class FakeRegistryKey;

  mutable std::mutex mutex_;
  std::deque<FakeWalk> walks_;
  Calls calls_;
};

// A device that the inventory lists: key, name, identity and friendly name all readable.
[[nodiscard]] FakePortDevice fake_com_port(std::u16string name, std::u16string identity,
                                           std::u16string friendly_name);

}  // namespace wren::testing
