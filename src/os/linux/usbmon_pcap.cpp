#include "os/linux/usbmon_pcap.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "os/usbpcap_layout.hpp"

namespace wren::os {

namespace {

namespace layout = usbpcap_layout;

using layout::bulk_transfer;
using layout::packet_header_size;

template <class T>
T read_le(std::span<const std::uint8_t> bytes, std::size_t at) {
  T value{};
  std::memcpy(&value, bytes.data() + at, sizeof value);  // x86_64 and usbmon are both little-endian
  return value;
}

template <class T>
void append_le(std::vector<std::uint8_t>& out, T value) {
  const auto at = out.size();
  out.resize(at + sizeof value);
  std::memcpy(out.data() + at, &value, sizeof value);
}

}  // namespace

std::uint32_t usbd_status_from_urb_status(std::int32_t status) {
  // The status comes from the stream as it is: negating it could overflow, so the cases are negative.
  switch (status) {
    case 0: return 0x00000000;
    case -EPIPE: return 0xC0000004;       // stall
    case -ENOENT:
    case -ECONNRESET: return 0xC0010000;  // unlinked or cancelled
    case -ESHUTDOWN:
    case -ENODEV: return 0xC0007000;      // device or controller gone
    case -EILSEQ: return 0xC0000001;      // CRC
    case -EPROTO:
    case -ETIME: return 0xC0000005;       // no response
    case -EOVERFLOW: return 0xC0000012;   // babble
    case -EREMOTEIO: return 0xC0000009;   // short packet refused
    case -ECOMM: return 0xC000000C;       // buffer overrun
    case -ENOSR: return 0xC000000D;       // buffer underrun
    default: return 0xC0000011;           // transaction error
  }
}

void UsbmonPcapTranslator::start_filtering(const AddressFilter& filter, std::vector<std::uint8_t>& out) {
  filter_ = filter;
  filtering_ = true;
  if (header_written_) return;
  header_written_ = true;
  append_le<std::uint32_t>(out, layout::magic);
  append_le<std::uint16_t>(out, layout::version_major);
  append_le<std::uint16_t>(out, layout::version_minor);
  append_le<std::int32_t>(out, 0);
  append_le<std::uint32_t>(out, 0);
  append_le<std::uint32_t>(out, snapshot_length_);
  append_le<std::uint32_t>(out, layout::link_type);
}

bool UsbmonPcapTranslator::selected(std::uint8_t address) const {
  return filter_[16] != 0 || (filter_[address / 8] >> (address % 8) & 1) != 0;
}

std::optional<std::size_t> UsbmonPcapTranslator::event_size(std::span<const std::uint8_t> header) {
  const auto length = read_le<std::uint32_t>(header, 32);
  const auto captured = read_le<std::uint32_t>(header, 36);
  if (captured > usbmon_max_captured_length || length > std::numeric_limits<std::uint32_t>::max() - packet_header_size) {
    return std::nullopt;
  }
  return usbmon_event_header_size + captured;
}

bool UsbmonPcapTranslator::feed(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  if (broken_) return false;
  // First complete an event cut by an earlier read, taking only the bytes it lacks.
  while (!partial_.empty()) {
    const bool header_complete = partial_.size() >= usbmon_event_header_size;
    std::size_t wanted = usbmon_event_header_size;
    if (header_complete) {
      const auto size = event_size(partial_);
      if (!size) return broken();
      wanted = *size;
    }
    const std::size_t taken = std::min(wanted - partial_.size(), bytes.size());
    partial_.insert(partial_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    bytes = bytes.subspan(taken);
    if (partial_.size() < wanted) return true;
    if (!header_complete) continue;  // now the data the header announces
    translate(partial_, out);
    partial_.clear();
  }
  // Then whole events straight from the bytes read.
  while (bytes.size() >= usbmon_event_header_size) {
    const auto size = event_size(bytes);
    if (!size) return broken();
    if (bytes.size() < *size) break;
    translate(bytes.first(*size), out);
    bytes = bytes.subspan(*size);
  }
  partial_.assign(bytes.begin(), bytes.end());
  return true;
}

bool UsbmonPcapTranslator::broken() {
  broken_ = true;
  partial_.clear();
  return false;
}

void UsbmonPcapTranslator::translate(std::span<const std::uint8_t> event, std::vector<std::uint8_t>& out) {
  const auto id = read_le<std::uint64_t>(event, 0);
  const auto type = event[8];
  const auto transfer = event[9];
  const auto endpoint = event[10];
  const auto address = event[11];
  if (!filtering_ || transfer != bulk_transfer || address > 127 || !selected(address)) return;
  const bool in = (endpoint & 0x80) != 0;
  const bool completion = type == 'C' || type == 'E';
  // A port keeps its reads queued while it is open, so the reads a capture starts with were
  // submitted unseen: an IN completion is passed on by itself. An OUT completion needs its
  // submission, which holds its data.
  if (type == 'S') {
    if (!in) submitted_.insert(id);
  } else if (!completion || (!in && submitted_.erase(id) == 0)) {
    return;
  }

  const auto length = read_le<std::uint32_t>(event, 32);
  const auto captured = event.subspan(usbmon_event_header_size);
  // OUT data travels with the submission, IN data with the completion.
  const bool carries_data = in == completion;
  const std::uint32_t data_length = carries_data ? length : 0;
  const std::size_t payload = carries_data ? std::min<std::size_t>(captured.size(), length) : 0;
  const std::size_t packet = packet_header_size + payload;
  const auto kept = static_cast<std::uint32_t>(std::min<std::size_t>(packet, snapshot_length_));

  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(read_le<std::int64_t>(event, 16)));
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(read_le<std::int32_t>(event, 24)));
  append_le<std::uint32_t>(out, kept);
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(packet_header_size + data_length));

  std::array<std::uint8_t, packet_header_size> header{};
  const auto put = [&header](std::size_t at, auto value) { std::memcpy(header.data() + at, &value, sizeof value); };
  put(layout::packet_header_length, static_cast<std::uint16_t>(packet_header_size));
  put(layout::packet_irp, id);
  put(layout::packet_status, completion ? usbd_status_from_urb_status(read_le<std::int32_t>(event, 28)) : std::uint32_t{0});
  put(layout::packet_function, layout::bulk_or_interrupt_function);
  put(layout::packet_info, static_cast<std::uint8_t>(completion ? 1 : 0));
  put(layout::packet_bus, read_le<std::uint16_t>(event, 12));
  put(layout::packet_device, static_cast<std::uint16_t>(address));
  put(layout::packet_endpoint, endpoint);
  put(layout::packet_transfer, bulk_transfer);
  put(layout::packet_data_length, data_length);
  const std::size_t header_kept = std::min<std::size_t>(kept, packet_header_size);
  out.insert(out.end(), header.begin(), header.begin() + static_cast<std::ptrdiff_t>(header_kept));
  out.insert(out.end(), captured.begin(), captured.begin() + static_cast<std::ptrdiff_t>(kept - header_kept));
}

}  // namespace wren::os
