#pragma once

// The USB capture driver's control devices: one per root hub, named "USBPcap" and a number in the
// MS-DOS device namespace. An open control device takes the driver's control codes and, once
// filtering has started, delivers a classic pcap stream (little-endian, link type 249) of the
// transfers of the selected device addresses, read with a cancellable read.
//
// Threads: `UsbpcapDevices` may be used from any thread. One open `UsbpcapDevice` is used by one
// thread at a time; dropping it closes it (a read still pending is cancelled first).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "os/error.hpp"

namespace wren::os {

// The control codes, by their numbers:
// - `get_hub_symlink`: no input; out: the UTF-16 symbolic link of the root hub, NUL-terminated.
// - `set_snaplen_size`: in: u32, the most bytes of one packet that the stream carries.
// - `setup_buffer`: in: u32, the driver's buffer size in bytes.
// - `start_filtering`: in: 17 bytes, a 128-bit set of device addresses (bit n of byte n / 8 selects
//   address n) and a filter-all byte; the stream's global header follows, then the packets.
// - `stop_filtering`: no input, no output; packets already captured are still delivered.
enum class UsbpcapControl : std::uint32_t {
  get_hub_symlink = 0x22200C,
  set_snaplen_size = 0x226010,
  setup_buffer = 0x226000,
  start_filtering = 0x22E004,
  stop_filtering = 0x22E008,
};

// How a control device is opened: `query` (no access rights, shared with every other opener; only
// `get_hub_symlink` is allowed) or `capture` (read and write, shared with nobody).
enum class ControlDeviceAccess : std::uint8_t { query, capture };

// What a wait for a pending read saw.
enum class ReadWait : std::uint8_t { signalled, timed_out, failed };

class UsbpcapDevice {
 public:
  virtual ~UsbpcapDevice() = default;

  // Sends a control code and waits for it; answers the number of bytes written to `output`.
  [[nodiscard]] virtual Result<std::size_t> control(UsbpcapControl code, std::span<const std::uint8_t> input,
                                                    std::span<std::uint8_t> output) = 0;

  // Starts a read into `buffer`, which must stay alive until the read is finished. Answers the
  // byte count when it completed at once (0: the stream has ended), or nothing while it is pending.
  // At most one read is pending at a time.
  [[nodiscard]] virtual Result<std::optional<std::size_t>> start_read(std::span<std::uint8_t> buffer) = 0;
  // Waits at most `timeout` for the pending read to complete.
  [[nodiscard]] virtual ReadWait wait_read(std::chrono::milliseconds timeout) = 0;
  // Asks the pending read to end; it then finishes with an error of kind `cancelled` unless it had
  // already completed.
  virtual void cancel_read() = 0;
  // Waits for the pending read to end and answers its byte count (0: the stream has ended).
  [[nodiscard]] virtual Result<std::size_t> finish_read() = 0;
};

class UsbpcapDevices {
 public:
  virtual ~UsbpcapDevices() = default;

  // The names of the MS-DOS device namespace into `buffer` as a list (each name NUL-terminated,
  // one more NUL at the end); answers the number of units stored. A list that does not fit fails.
  [[nodiscard]] virtual Result<std::size_t> list_dos_devices(std::span<char16_t> buffer) = 0;
  // Opens the control device `name` ("USBPcap" and its number). A process that may not use the
  // device fails with kind `access_denied`; a capture open while another capture holds the device
  // fails with kind `busy`.
  [[nodiscard]] virtual Result<std::unique_ptr<UsbpcapDevice>> open(std::u16string_view name,
                                                                    ControlDeviceAccess access) = 0;
};

// The machine's capture devices (usbmon nodes under WRENPORT_DEV_ROOT, root hubs in sysfs under
// WRENPORT_SYSFS_ROOT, when they are set).
[[nodiscard]] std::unique_ptr<UsbpcapDevices> make_system_usbpcap_devices();

}  // namespace wren::os
