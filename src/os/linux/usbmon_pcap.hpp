#pragma once

// Turns the byte stream of usbmon's binary interface for one bus into the capture driver's pcap
// stream: a classic pcap global header (link type 249) once filtering starts, then one packet per
// bulk submission and completion of the selected device addresses.
//
// usbmon events are a 48-byte header (URB id u64 at 0, type 'S'/'C'/'E' at 8, transfer type at 9,
// endpoint at 10, device number at 11, bus u16 at 12, ts_sec s64 at 16, ts_usec s32 at 24, status
// s32 at 28, length u32 at 32, captured length u32 at 36) followed by the captured data. The stream
// is framed here, so a read may hold several events or part of one.
//
// OUT submissions and completions are paired by URB id: an OUT completion (or submit error) is
// passed on only for a submission that was passed on. An IN completion is passed on whether or not
// its submission was seen, since the reads of an open port are queued before a capture starts.
// OUT data comes from the submission, IN data from the completion; the other half carries no data. usbmon's negative errno statuses become the capture
// driver's status values.
//
// Not thread-safe: one translator belongs to one open capture device.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

namespace wren::os {

inline constexpr std::size_t usbmon_event_header_size = 48;
// usbmon captures at most a fifth of its largest ring with one event.
inline constexpr std::uint32_t usbmon_max_captured_length = 1228800 / 5;

// The capture driver's status value for a URB status (0 or a negative errno).
[[nodiscard]] std::uint32_t usbd_status_from_urb_status(std::int32_t status);

class UsbmonPcapTranslator {
 public:
  using AddressFilter = std::array<std::uint8_t, 17>;

  void set_snapshot_length(std::uint32_t length) { snapshot_length_ = length; }
  // Starts passing on the devices `filter` selects; the first start writes the global header.
  void start_filtering(const AddressFilter& filter, std::vector<std::uint8_t>& out);
  // Stops passing on events; what was written stays written.
  void stop_filtering() { filtering_ = false; }

  // Frames `bytes` read from usbmon and appends the packets they give to `out`. False when the
  // stream cannot be usbmon's (an event claims more captured data than usbmon ever gives, or a
  // length no packet can state); the translator then takes nothing more.
  [[nodiscard]] bool feed(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);

 private:
  // The size of the event whose header starts `header`; nothing when it cannot be usbmon's.
  [[nodiscard]] static std::optional<std::size_t> event_size(std::span<const std::uint8_t> header);
  [[nodiscard]] bool broken();
  void translate(std::span<const std::uint8_t> event, std::vector<std::uint8_t>& out);
  [[nodiscard]] bool selected(std::uint8_t address) const;

  std::uint32_t snapshot_length_ = 65535;
  bool filtering_ = false;
  bool header_written_ = false;
  bool broken_ = false;
  AddressFilter filter_{};
  std::vector<std::uint8_t> partial_;       // the start of an event not yet complete
  std::unordered_set<std::uint64_t> submitted_;  // OUT URB ids whose submission was passed on
};

}  // namespace wren::os
