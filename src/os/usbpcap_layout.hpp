#pragma once

// The capture driver's stream: a classic pcap file, little-endian, link type 249. A 24-byte global
// header, then records of a 16-byte record header and the packet, whose first 27 bytes are the
// packet header (longer when its own length says so) followed by the captured data. The offsets
// below are from the start of their header. The Linux capture writes this layout, the capture
// reader reads it, and the tests build their streams from it.

#include <cstddef>
#include <cstdint>

namespace wren::usbpcap_layout {

inline constexpr std::uint32_t magic = 0xA1B2C3D4;
inline constexpr std::uint16_t version_major = 2;
inline constexpr std::uint16_t version_minor = 4;
inline constexpr std::uint32_t link_type = 249;

inline constexpr std::size_t global_header_size = 24;
// magic u32, version_major u16, version_minor u16, thiszone s32, sigfigs u32, snaplen u32, network u32
inline constexpr std::size_t global_magic = 0;
inline constexpr std::size_t global_version_major = 4;
inline constexpr std::size_t global_version_minor = 6;
inline constexpr std::size_t global_link_type = 20;

inline constexpr std::size_t record_header_size = 16;
// ts_sec u32, ts_usec u32, incl_len u32 (bytes that follow), orig_len u32 (bytes the packet had)
inline constexpr std::size_t record_ts_sec = 0;
inline constexpr std::size_t record_ts_usec = 4;
inline constexpr std::size_t record_incl_len = 8;
inline constexpr std::size_t record_orig_len = 12;

inline constexpr std::size_t packet_header_size = 27;
inline constexpr std::size_t packet_header_length = 0;  // u16
inline constexpr std::size_t packet_irp = 2;            // u64
inline constexpr std::size_t packet_status = 10;        // u32, the driver's status value
inline constexpr std::size_t packet_function = 14;      // u16
inline constexpr std::size_t packet_info = 16;          // u8, bit 0 set for a completion
inline constexpr std::size_t packet_bus = 17;           // u16
inline constexpr std::size_t packet_device = 19;        // u16
inline constexpr std::size_t packet_endpoint = 21;      // u8, bit 7 set for IN
inline constexpr std::size_t packet_transfer = 22;      // u8
inline constexpr std::size_t packet_data_length = 23;   // u32

inline constexpr std::uint8_t bulk_transfer = 3;
inline constexpr std::uint16_t bulk_or_interrupt_function = 0x0009;

}  // namespace wren::usbpcap_layout
