/*
 * Tests UsbmonPcapTranslator, which turns a byte stream of Linux usbmon binary events into a pcap
 * stream of USB packets. set_snapshot_length caps each packet, and start_filtering takes a 17-byte
 * address filter and writes the pcap global header into the output. feed appends packets for
 * accepted events and returns false once the input is broken, and stop_filtering ends further
 * output. Events are built with testing::usbmon_bytes and expected packets with
 * testing::pcap_bytes, so each test compares exact bytes.
 */
#include "os/linux/usbmon_pcap.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

#include "support/capture_streams.hpp"

namespace wren {
namespace {

using testing::PcapPacket;
using testing::StreamBytes;
using testing::UsbmonEvent;

// The devnum most tests filter for.
constexpr std::uint8_t device = 5;

// Sets one bit, bit address % 8 of byte address / 8: address 5 sets byte 0 to 0x20, address 77
// sets bit 5 of byte 9. Byte 16 stays clear, so other addresses are dropped.
os::UsbmonPcapTranslator::AddressFilter filter_for(std::uint8_t address) {
  os::UsbmonPcapTranslator::AddressFilter filter{};
  filter[address / 8] = static_cast<std::uint8_t>(1u << (address % 8));
  return filter;
}

// Joins the expected packets, in order, into one stream.
StreamBytes concat(const std::vector<StreamBytes>& parts) {
  StreamBytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The packets `events` give after filtering for `device` has started, global header left out.
StreamBytes translate(const std::vector<UsbmonEvent>& events, std::uint32_t snapshot = 65536) {
  os::UsbmonPcapTranslator translator;
  translator.set_snapshot_length(snapshot);
  StreamBytes out;
  // Start writes the global header; the clear drops it so callers compare packets only.
  translator.start_filtering(filter_for(device), out);
  out.clear();
  EXPECT_TRUE(translator.feed(testing::usbmon_bytes(events), out));
  return out;
}

TEST(UsbmonTranslation, FilteringStartWritesTheGlobalHeaderOnce) {
  os::UsbmonPcapTranslator translator;
  translator.set_snapshot_length(65536);
  StreamBytes out;
  ASSERT_TRUE(translator.feed(testing::usbmon_bytes({{.id = 1, .endpoint = 0x02, .devnum = device, .length = 1, .data = {7}}}), out));
  EXPECT_TRUE(out.empty());  // nothing before filtering starts
  translator.start_filtering(filter_for(device), out);
  // A little-endian pcap global header: magic 0xA1B2C3D4, version 2.4, zero time zone and
  // accuracy, snapshot length 65536 as set above, then the link type.
  const StreamBytes header{0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 249, 0, 0, 0};
  EXPECT_EQ(out, header);
  // A second start appends nothing, so out still holds one header.
  translator.start_filtering(filter_for(device), out);
  EXPECT_EQ(out, header);
}

TEST(UsbmonTranslation, OutDataTravelsWithTheSubmissionInDataWithTheCompletion) {
  // OUT data on 0x02 travels with its submission and IN data on 0x81 with its completion; the
  // other events carry none, though the IN submission asks for 512 bytes.
  const std::vector<UsbmonEvent> events{
      {.id = 0xA, .type = 'S', .endpoint = 0x02, .devnum = device, .ts_sec = 100, .ts_usec = 5, .status = -115,
       .length = 3, .data = {1, 2, 3}},
      {.id = 0xA, .type = 'C', .endpoint = 0x02, .devnum = device, .ts_sec = 100, .ts_usec = 9, .status = 0, .length = 3},
      {.id = 0xB, .type = 'S', .endpoint = 0x81, .devnum = device, .ts_sec = 101, .status = -115, .length = 512},
      {.id = 0xB, .type = 'C', .endpoint = 0x81, .devnum = device, .ts_sec = 102, .ts_usec = 7, .status = 0,
       .length = 2, .data = {8, 9}},
  };
  const StreamBytes expected = concat({
      testing::pcap_bytes({.ts_sec = 100, .ts_usec = 5, .irp = 0xA, .device = device, .endpoint = 0x02,
                           .data_length = 3, .payload = {1, 2, 3}}),
      testing::pcap_bytes({.ts_sec = 100, .ts_usec = 9, .irp = 0xA, .completion = true, .device = device, .endpoint = 0x02}),
      testing::pcap_bytes({.ts_sec = 101, .irp = 0xB, .device = device, .endpoint = 0x81}),
      testing::pcap_bytes({.ts_sec = 102, .ts_usec = 7, .irp = 0xB, .completion = true, .device = device,
                           .endpoint = 0x81, .data_length = 2, .payload = {8, 9}}),
  });
  EXPECT_EQ(translate(events), expected);
}

TEST(UsbmonTranslation, OnlyBulkTransfersOfTheSelectedDeviceWithWritesPairedPass) {
  struct Case {
    const char* name;
    std::vector<UsbmonEvent> events;
  };
  // Every case must yield no packets: another device, control and interrupt transfers, OUT
  // completions or submit errors whose submission was never seen, another device's queued read,
  // and an address above 127.
  const std::vector<Case> cases{
      {"another device", {{.id = 1, .type = 'S', .endpoint = 0x02, .devnum = 6, .length = 1, .data = {1}},
                          {.id = 1, .type = 'C', .endpoint = 0x02, .devnum = 6}}},
      {"a control transfer", {{.id = 1, .type = 'S', .transfer = 2, .endpoint = 0x80, .devnum = device, .length = 18},
                              {.id = 1, .type = 'C', .transfer = 2, .endpoint = 0x80, .devnum = device, .length = 18,
                               .data = StreamBytes(18)}}},
      {"an interrupt transfer", {{.id = 1, .type = 'S', .transfer = 1, .endpoint = 0x83, .devnum = device, .length = 8},
                                 {.id = 1, .type = 'C', .transfer = 1, .endpoint = 0x83, .devnum = device, .length = 2,
                                  .data = {0xA1, 0x20}}}},
      {"a write's completion without its submission",
       {{.id = 9, .type = 'C', .endpoint = 0x02, .devnum = device, .length = 1}}},
      {"a write's submit error without its submission",
       {{.id = 9, .type = 'E', .endpoint = 0x02, .devnum = device, .status = -EPIPE}}},
      {"another device's read queued before the start",
       {{.id = 9, .type = 'C', .endpoint = 0x81, .devnum = 6, .length = 1, .data = {4}}}},
      {"an address beyond 127", {{.id = 1, .type = 'S', .endpoint = 0x02, .devnum = 200, .length = 1, .data = {1}}}},
  };
  for (const auto& c : cases) EXPECT_TRUE(translate(c.events).empty()) << c.name;
}

// An open port keeps its reads queued, so those a capture starts with complete without a
// submission in the stream; the driver then resubmits the same URBs.
TEST(UsbmonTranslation, ReadsQueuedBeforeTheStartPassWithTheirData) {
  const std::vector<UsbmonEvent> events{
      {.id = 0x21, .type = 'C', .endpoint = 0x81, .devnum = device, .ts_usec = 10, .length = 5, .data = {'h', 'e', 'l', 'l', 'o'}},
      {.id = 0x21, .type = 'S', .endpoint = 0x81, .devnum = device, .ts_usec = 11, .status = -115, .length = 512},
      {.id = 0x22, .type = 'C', .endpoint = 0x81, .devnum = device, .ts_usec = 20, .length = 1, .data = {' '}},
      {.id = 0x21, .type = 'C', .endpoint = 0x81, .devnum = device, .ts_usec = 30, .length = 5, .data = {'w', 'o', 'r', 'l', 'd'}},
      {.id = 0x22, .type = 'C', .endpoint = 0x81, .devnum = device, .ts_usec = 40, .status = -ENOENT},  // killed at close
  };
  // The completion at 10 passes with its data though its submission was never seen, and the later
  // resubmission of 0x21 passes too.
  const StreamBytes expected = concat({
      testing::pcap_bytes({.ts_usec = 10, .irp = 0x21, .completion = true, .device = device, .endpoint = 0x81,
                           .data_length = 5, .payload = {'h', 'e', 'l', 'l', 'o'}}),
      testing::pcap_bytes({.ts_usec = 11, .irp = 0x21, .device = device, .endpoint = 0x81}),
      testing::pcap_bytes({.ts_usec = 20, .irp = 0x22, .completion = true, .device = device, .endpoint = 0x81,
                           .data_length = 1, .payload = {' '}}),
      testing::pcap_bytes({.ts_usec = 30, .irp = 0x21, .completion = true, .device = device, .endpoint = 0x81,
                           .data_length = 5, .payload = {'w', 'o', 'r', 'l', 'd'}}),
      testing::pcap_bytes({.ts_usec = 40, .irp = 0x22, .status = 0xC0010000, .completion = true, .device = device,
                           .endpoint = 0x81}),
  });
  EXPECT_EQ(translate(events), expected);
}

TEST(UsbmonTranslation, FilterAllPassesEveryDevice) {
  os::UsbmonPcapTranslator translator;
  // Byte 16 set accepts every address, here 77, with no per-address bit.
  os::UsbmonPcapTranslator::AddressFilter all{};
  all[16] = 1;
  StreamBytes out;
  translator.start_filtering(all, out);
  out.clear();
  ASSERT_TRUE(translator.feed(testing::usbmon_bytes({{.id = 1, .endpoint = 0x81, .devnum = 77, .length = 64}}), out));
  EXPECT_EQ(out, testing::pcap_bytes({.irp = 1, .device = 77, .endpoint = 0x81}));
}

TEST(UsbmonTranslation, SubmitErrorsAndCompletionsCarryTheMappedStatus) {
  struct Case {
    std::int32_t urb_status;
    std::uint32_t usbd_status;
  };
  // Linux URB statuses and the USBD status each maps to; anything unlisted, including positive
  // values and the 32-bit extremes, maps to the same value as -EINVAL.
  const std::vector<Case> cases{
      {0, 0x00000000},           {-EPIPE, 0xC0000004},    {-ENOENT, 0xC0010000},    {-ECONNRESET, 0xC0010000},
      {-ESHUTDOWN, 0xC0007000},  {-ENODEV, 0xC0007000},   {-EILSEQ, 0xC0000001},    {-EPROTO, 0xC0000005},
      {-ETIME, 0xC0000005},      {-EOVERFLOW, 0xC0000012}, {-EREMOTEIO, 0xC0000009}, {-ECOMM, 0xC000000C},
      {-ENOSR, 0xC000000D},      {-EINVAL, 0xC0000011},   {EPIPE, 0xC0000011},      {INT32_MIN, 0xC0000011},
      {INT32_MAX, 0xC0000011},
  };
  for (const auto& c : cases) {
    // A completion ('C') and a submit error ('E') are both written as a completion packet carrying
    // the mapped status.
    for (const char type : {'C', 'E'}) {
      const auto out = translate({{.id = 3, .type = 'S', .endpoint = 0x02, .devnum = device, .status = -115, .length = 1, .data = {5}},
                                  {.id = 3, .type = type, .endpoint = 0x02, .devnum = device, .status = c.urb_status}});
      const StreamBytes completion =
          testing::pcap_bytes({.irp = 3, .status = c.usbd_status, .completion = true, .device = device, .endpoint = 0x02});
      // The submission packet comes first, so only the tail of out is compared.
      ASSERT_GE(out.size(), completion.size());
      EXPECT_EQ(StreamBytes(out.end() - static_cast<std::ptrdiff_t>(completion.size()), out.end()), completion)
          << c.urb_status << " " << type;
    }
  }
}

TEST(UsbmonTranslation, SnapshotLengthAndShortCaptureCutThePacketButNotItsLength) {
  const StreamBytes data(10, 0x55);
  // usbmon kept 4 of 10 bytes; then a snapshot of 30 keeps 3 of what is left.
  EXPECT_EQ(translate({{.id = 1, .endpoint = 0x02, .devnum = device, .length = 10, .data = StreamBytes(4, 0x55)}}),
            testing::pcap_bytes({.irp = 1, .device = device, .endpoint = 0x02, .data_length = 10, .payload = StreamBytes(4, 0x55)}));
  // With a snapshot of 30, incl_len is 30, the 27 header bytes plus 3 payload bytes; orig_len
  // stays 37, the 27 header bytes plus all 10 data bytes, and data_length stays 10.
  EXPECT_EQ(translate({{.id = 1, .endpoint = 0x02, .devnum = device, .length = 10, .data = data}}, 30),
            testing::pcap_bytes({.irp = 1, .device = device, .endpoint = 0x02, .data_length = 10,
                                 .payload = StreamBytes(3, 0x55), .incl_len = 30, .orig_len = 37}));
}

TEST(UsbmonTranslation, EventsSplitAtAnyOffsetGiveTheSameStream) {
  const std::vector<UsbmonEvent> events{
      {.id = 3, .type = 'C', .endpoint = 0x81, .devnum = device, .length = 2, .data = {9, 9}},  // queued before the start
      {.id = 1, .endpoint = 0x02, .devnum = device, .length = 5, .data = {1, 2, 3, 4, 5}},
      {.id = 2, .endpoint = 0x81, .devnum = device, .length = 64},
      {.id = 1, .type = 'C', .endpoint = 0x02, .devnum = device, .length = 5},
      {.id = 2, .type = 'C', .endpoint = 0x81, .devnum = device, .length = 3, .data = {6, 7, 8}},
  };
  // The reference output from feeding every event in one piece.
  const StreamBytes whole = translate(events);
  const StreamBytes input = testing::usbmon_bytes(events);
  // Every first cut, and every seventh second cut after it, splits the input into three feeds,
  // empty pieces included; partial events must carry over between feeds so the output never
  // changes.
  for (std::size_t first = 0; first <= input.size(); ++first) {
    for (std::size_t second = first; second <= input.size(); second += 7) {
      // A new translator per split, so nothing is left over from the previous split.
      os::UsbmonPcapTranslator translator;
      StreamBytes out;
      translator.start_filtering(filter_for(device), out);
      out.clear();
      const std::span<const std::uint8_t> all(input);
      ASSERT_TRUE(translator.feed(all.subspan(0, first), out));
      ASSERT_TRUE(translator.feed(all.subspan(first, second - first), out));
      ASSERT_TRUE(translator.feed(all.subspan(second), out));
      ASSERT_EQ(out, whole) << first << " " << second;
    }
  }
}

TEST(UsbmonTranslation, StoppedFilteringPassesNothingMore) {
  os::UsbmonPcapTranslator translator;
  StreamBytes out;
  translator.start_filtering(filter_for(device), out);
  // Stopping before any event leaves only the header in out, cleared below.
  translator.stop_filtering();
  out.clear();
  ASSERT_TRUE(translator.feed(testing::usbmon_bytes({{.id = 1, .endpoint = 0x81, .devnum = device, .length = 64}}), out));
  EXPECT_TRUE(out.empty());
}

TEST(UsbmonTranslation, AnEventLargerThanUsbmonCapturesBreaksTheStream) {
  os::UsbmonPcapTranslator translator;
  StreamBytes out;
  StreamBytes event = testing::usbmon_bytes({{.id = 1, .endpoint = 0x81, .devnum = device}});
  // One byte more than usbmon can capture.
  const std::uint32_t huge = os::usbmon_max_captured_length + 1;
  // Offset 36 of a usbmon binary event header holds the captured length.
  std::memcpy(event.data() + 36, &huge, sizeof huge);
  // The oversized captured length makes feed fail.
  EXPECT_FALSE(translator.feed(event, out));
  // The stream stays broken: a well-formed event fed afterwards still fails.
  EXPECT_FALSE(translator.feed(testing::usbmon_bytes({{.id = 2, .endpoint = 0x81, .devnum = device}}), out));
}

}  // namespace
}  // namespace wren
