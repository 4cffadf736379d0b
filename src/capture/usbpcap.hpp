#pragma once

// The in-process USB capture: resolves a USB CDC serial port to its capture target, opens the
// capture driver's control device of the target's root hub, has it capture only the target's
// address, and starts the reader thread "wren-usbpcap", which turns every completed bulk transfer
// of the target into a TX or RX record of the session's traffic buffer until the session's stop
// flag asks it to stop, the device goes away or the stream fails.
//
// Threads: `start_usbpcap_capture` runs on the caller's thread (the Monitor start, holding the
// `SerialState` lock). Afterwards only the reader thread touches the control device, the target
// and the reader's state; it takes the traffic buffer's lock once per record or issue and no other
// lock, and reads the stop flag without a lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "base/worker_thread.hpp"
#include "os/usb_devices.hpp"
#include "os/usbpcap_devices.hpp"
#include "recording/traffic_buffer.hpp"
#include "serial/session_state.hpp"
#include "capture/usb_target.hpp"

namespace wren {

inline constexpr std::string_view usbpcap_access_denied_text = "Windows denied access to the USBPcap capture driver.";
inline constexpr std::string_view usbpcap_unavailable_text =
    "USBPcap is unavailable. Install it separately and complete its Windows setup before capturing.";
inline constexpr std::string_view usbpcap_not_attached_text = "USBPcap is not attached to the USB controller for this port.";
inline constexpr std::string_view usbpcap_target_changed_text = "The selected USB device changed before capture started.";
inline constexpr std::string_view usbpcap_disconnected_text =
    "The monitored USB device disconnected. Refresh the port list before restarting.";
inline constexpr std::string_view usbpcap_disconnected_during_capture_text = "The monitored USB device disconnected during capture.";
inline constexpr std::string_view usbpcap_stream_closed_text = "USBPcap closed its capture stream.";
inline constexpr std::string_view usbpcap_unsupported_format_text = "USBPcap returned an unsupported capture format.";
inline constexpr std::string_view usbpcap_invalid_packet_size_text = "USBPcap returned an invalid packet size.";
inline constexpr std::string_view usbpcap_invalid_bulk_record_text = "USBPcap returned an invalid bulk record.";
inline constexpr std::string_view usbpcap_pending_writes_text = "USBPcap could not track all pending writes.";
inline constexpr std::string_view usbpcap_incomplete_end_text =
    "Capture stopped with an incomplete USBPcap record or an outstanding write.";
inline constexpr std::string_view usbpcap_truncated_text = "USBPcap truncated a transfer. Some payload bytes may be missing.";

inline constexpr std::uint32_t usbpcap_snapshot_length = 65536;
inline constexpr std::uint32_t usbpcap_driver_buffer_size = 4194304;
inline constexpr std::size_t usbpcap_read_size = 65536;
inline constexpr std::size_t usbpcap_max_pending_writes = 256;
inline constexpr std::chrono::milliseconds usbpcap_wait_slice{50};
inline constexpr std::string_view usbpcap_thread_name = "wren-usbpcap";

// The platform the capture uses; both outlive every capture.
struct UsbpcapPlatform {
  os::UsbDeviceTree& devices;
  os::UsbpcapDevices& capture;
};

// Starts capturing the port with identity `identity` into `buffer`; the thread's handle or the
// failure's text. A failure leaves nothing open and keeps none of the shares.
[[nodiscard]] Result<WorkerThread> start_usbpcap_capture(const UsbpcapPlatform& platform,
                                                  std::string_view identity, SharedStopFlag stop,
                                                  SharedTrafficBuffer buffer);

// Sends a control code and waits for it; the number of bytes returned.
[[nodiscard]] os::Result<std::size_t> usbpcap_ioctl(os::UsbpcapDevice& device, os::UsbpcapControl code,
                                                    std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

// One bulk OUT submission waiting for its completion.
struct PendingWrite {
  std::vector<std::uint8_t> payload;  // never empty
  std::uint64_t data_length = 0;
};

// The reader's parsing state: turns the pcap stream, fed in pieces of any size, into the
// target's records and issues. Parses whole records in place in the bytes fed and keeps only the
// start of a record that is not yet complete; copies only the payloads it keeps.
class UsbpcapStreamParser {
 public:
  UsbpcapStreamParser(std::uint8_t address, std::uint8_t bulk_out, std::uint8_t bulk_in, SharedTrafficBuffer buffer)
      : address_(address), bulk_out_(bulk_out), bulk_in_(bulk_in), buffer_(std::move(buffer)) {}

  // Parses `bytes` after what came before; a failure's text ends the capture.
  [[nodiscard]] Result<void> feed(std::span<const std::uint8_t> bytes);

  // True when the stream ended cleanly: header seen, no write outstanding, no partial record.
  [[nodiscard]] bool clean_end() const { return header_seen_ && pending_.empty() && partial_.empty(); }

 private:
  enum class Candidate : std::uint8_t { tx, rx };

  // Parses the whole records at the start of `bytes`; answers how many bytes they took.
  [[nodiscard]] Result<std::size_t> parse(std::span<const std::uint8_t> bytes);
  [[nodiscard]] Result<void> parse_record(std::span<const std::uint8_t> record);
  // The bytes the partial record still lacks before it can be parsed (0: parse it now).
  [[nodiscard]] std::size_t missing_from_partial() const;
  void emit(Candidate direction, std::span<const std::uint8_t> bytes, std::uint64_t transferred, std::uint32_t ts_sec,
            std::uint32_t ts_usec);
  void post(std::string_view text);

  std::uint8_t address_;
  std::uint8_t bulk_out_;
  std::uint8_t bulk_in_;
  SharedTrafficBuffer buffer_;
  std::vector<std::uint8_t> partial_;
  bool header_seen_ = false;
  std::unordered_map<std::uint64_t, PendingWrite> pending_;
  std::optional<double> time_base_;
  std::uint64_t sequence_ = 0;
  double last_elapsed_ = 0.0;
};

// Reads and parses the capture stream until the stop flag has been seen and a wait slice passed
// without data (nothing on a clean end), or until the device goes or the stream fails (the text).
[[nodiscard]] Result<void> run_usbpcap_reader(os::UsbpcapDevice& device, const UsbTarget& target,
                                              const SharedTrafficBuffer& buffer, const StopFlag& stop);

// What the reader thread owns, moved into it whole.
struct UsbpcapReaderContext {
  UsbTarget target;
  SharedTrafficBuffer buffer;
  SharedStopFlag stop;
  std::unique_ptr<os::UsbpcapDevice> device;
};

// The body of "wren-usbpcap": runs the reader; a failure sends the stop code once more and becomes
// the session's issue. Then closes the device, releases the target and drops both shares.
void usbpcap_reader_thread(UsbpcapReaderContext context);

}  // namespace wren
