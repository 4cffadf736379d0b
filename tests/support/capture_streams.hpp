#pragma once

// Byte streams of our own for the capture tests, fuzz seeds and benchmarks, written from the
// documented layouts: usbmon's binary events (48-byte header, then the captured data) and the
// capture driver's classic pcap stream (os/usbpcap_layout.hpp). All little-endian.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "os/usbpcap_layout.hpp"

// Tests describe events and packets with designated initializers and leave the other fields at their
// defaults, which -Wextra would otherwise report for every such use.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace wren::testing {

using StreamBytes = std::vector<std::uint8_t>;

// Appends with resize and copy: GCC 12 at -O3 reports a false array-bounds error for vector::insert.
inline void put_bytes(StreamBytes& out, const StreamBytes& bytes) {
  const auto at = out.size();
  out.resize(at + bytes.size());
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

template <class T>
void put_le(StreamBytes& out, T value) {
  const auto at = out.size();
  out.resize(at + sizeof value);
  std::memcpy(out.data() + at, &value, sizeof value);
}

struct UsbmonEvent {
  std::uint64_t id = 0;
  char type = 'S';              // 'S' submission, 'C' completion, 'E' submit error
  std::uint8_t transfer = 3;    // 0 iso, 1 interrupt, 2 control, 3 bulk
  std::uint8_t endpoint = 0;    // bit 7 set for IN
  std::uint8_t devnum = 0;
  std::uint16_t bus = 1;
  std::int64_t ts_sec = 0;
  std::int32_t ts_usec = 0;
  std::int32_t status = 0;
  std::uint32_t length = 0;
  StreamBytes data;             // captured; its size is len_cap
};

inline StreamBytes usbmon_bytes(const UsbmonEvent& event) {
  StreamBytes out;
  put_le(out, event.id);
  out.push_back(static_cast<std::uint8_t>(event.type));
  out.push_back(event.transfer);
  out.push_back(event.endpoint);
  out.push_back(event.devnum);
  put_le(out, event.bus);
  out.push_back(event.transfer == 2 && event.type == 'S' ? 0 : '-');  // flag_setup
  out.push_back(event.data.empty() ? (event.endpoint & 0x80 ? '<' : '>') : 0);  // flag_data
  put_le(out, event.ts_sec);
  put_le(out, event.ts_usec);
  put_le(out, event.status);
  put_le(out, event.length);
  put_le(out, static_cast<std::uint32_t>(event.data.size()));
  out.resize(out.size() + 8);  // setup packet or iso counts
  put_bytes(out, event.data);
  return out;
}

inline StreamBytes usbmon_bytes(const std::vector<UsbmonEvent>& events) {
  StreamBytes out;
  for (const auto& event : events) {
    put_bytes(out, usbmon_bytes(event));
  }
  return out;
}

inline StreamBytes pcap_global_header(std::uint32_t magic = usbpcap_layout::magic,
                                      std::uint16_t major = usbpcap_layout::version_major,
                                      std::uint16_t minor = usbpcap_layout::version_minor,
                                      std::uint32_t link_type = usbpcap_layout::link_type) {
  StreamBytes out;
  put_le(out, magic);
  put_le(out, major);
  put_le(out, minor);
  put_le<std::int32_t>(out, 0);
  put_le<std::uint32_t>(out, 0);
  put_le<std::uint32_t>(out, 65536);
  put_le(out, link_type);
  return out;
}

struct PcapPacket {
  std::uint32_t ts_sec = 0;
  std::uint32_t ts_usec = 0;
  std::uint64_t irp = 0;
  std::uint32_t status = 0;
  bool completion = false;
  std::uint16_t device = 0;
  std::uint8_t endpoint = 0;
  std::uint8_t transfer = usbpcap_layout::bulk_transfer;
  std::uint32_t data_length = 0;
  StreamBytes payload;
  std::uint16_t header_length = usbpcap_layout::packet_header_size;
  std::optional<std::uint32_t> incl_len;  // default: the header and the payload
  std::optional<std::uint32_t> orig_len;  // default: the header and data_length
};

inline StreamBytes pcap_bytes(const PcapPacket& packet) {
  StreamBytes body;
  put_le(body, packet.header_length);
  put_le(body, packet.irp);
  put_le(body, packet.status);
  put_le(body, usbpcap_layout::bulk_or_interrupt_function);
  body.push_back(packet.completion ? 1 : 0);
  put_le<std::uint16_t>(body, 1);
  put_le(body, packet.device);
  body.push_back(packet.endpoint);
  body.push_back(packet.transfer);
  put_le(body, packet.data_length);
  if (packet.header_length > body.size()) body.resize(packet.header_length);
  put_bytes(body, packet.payload);
  StreamBytes out;
  put_le(out, packet.ts_sec);
  put_le(out, packet.ts_usec);
  put_le(out, packet.incl_len.value_or(static_cast<std::uint32_t>(body.size())));
  put_le(out, packet.orig_len.value_or(packet.header_length + packet.data_length));
  put_bytes(out, body);
  return out;
}

}  // namespace wren::testing
