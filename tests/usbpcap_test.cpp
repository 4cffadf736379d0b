/*
 * Tests the in-process USBPcap capture against a fake sysfs tree and scripted control devices.
 * start_usbpcap_capture resolves the USB identity, picks the control device whose hub link matches
 * the device's root hub and sends the setup control codes. A reader thread then parses the
 * scripted pcap reads into the shared traffic buffer. The helpers below build pcap packets: bulk
 * IN completions that carry data, and bulk OUT submits that carry the payload with completions
 * that carry status and time. The fixture's run starts the capture, waits until the scripted reads
 * are used up, stops it and takes the records and the issue.
 */
#include "capture/usbpcap.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_sysfs_tree.hpp"
#include "fakes/fake_usb_sysfs.hpp"
#include "fakes/fake_usbpcap_devices.hpp"
#include "os/linux/sysfs_usb_devices.hpp"
#include "support/capture_streams.hpp"
#include "support/test_support.hpp"

namespace wren {
namespace {

namespace fs = std::filesystem;
using testing::ControlCall;
using testing::FakeSysfsTree;
using testing::FakeUsbpcapDevices;
using testing::FakeUsbSysfs;
using testing::PcapPacket;
using testing::ScriptedRead;
using testing::StreamBytes;
using testing::TempDir;

// Address 5 is the fixture device's address. The high bit of 0x83 marks an IN endpoint and its
// absence in 0x04 an OUT endpoint, following USB endpoint addressing.
constexpr std::uint8_t address = 5;
constexpr std::uint8_t bulk_out = 0x04;
constexpr std::uint8_t bulk_in = 0x83;
const std::string identity = "USB\\VID_2341&PID_0043\\7533";

// Joins byte runs in order, used to lay out a pcap stream or a single read.
StreamBytes concat(const std::vector<StreamBytes>& parts) {
  StreamBytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A bulk IN completion carries the received data and its status, and the timestamp sets the
// record's elapsed time.
StreamBytes rx(std::uint64_t irp, StreamBytes bytes, std::uint32_t ts_sec = 0, std::uint32_t ts_usec = 0,
               std::uint32_t status = 0) {
  const auto length = static_cast<std::uint32_t>(bytes.size());
  return testing::pcap_bytes({.ts_sec = ts_sec, .ts_usec = ts_usec, .irp = irp, .status = status, .completion = true,
                              .device = address, .endpoint = bulk_in, .data_length = length, .payload = std::move(bytes)});
}

// A bulk IN submit carries no data, and the parser makes no record from it.
StreamBytes rx_submit(std::uint64_t irp) { return testing::pcap_bytes({.irp = irp, .device = address, .endpoint = bulk_in}); }

// A bulk OUT submit carries the payload. It is held by irp until a matching completion arrives.
StreamBytes tx_submit(std::uint64_t irp, StreamBytes bytes) {
  const auto length = static_cast<std::uint32_t>(bytes.size());
  return testing::pcap_bytes(
      {.irp = irp, .device = address, .endpoint = bulk_out, .data_length = length, .payload = std::move(bytes)});
}

// A bulk OUT completion carries no data. Its timestamp and status decide the record the pending
// submit becomes.
StreamBytes tx_complete(std::uint64_t irp, std::uint32_t status = 0, std::uint32_t ts_sec = 0, std::uint32_t ts_usec = 0) {
  return testing::pcap_bytes(
      {.ts_sec = ts_sec, .ts_usec = ts_usec, .irp = irp, .status = status, .completion = true, .device = address, .endpoint = bulk_out});
}

// Every expected record has status 0. Failed transfers never become records here, as
// TransfersEndingWithAStatusPostItAndMakeNoRecord shows.
Record record(std::uint64_t sequence, double elapsed, Direction direction, StreamBytes bytes, std::uint64_t transferred) {
  return Record{sequence, elapsed, direction, std::move(bytes), 0u, transferred};
}

struct Outcome {
  std::vector<Record> records;
  std::optional<std::string> issue;
};

// A CDC ACM device at address 5 on bus 1 of a sysfs fixture, and a scripted control device of
// bus 1's root hub.
class UsbpcapCapture : public ::testing::Test {
 protected:
  // COM1 is listed beside USBPcap1, so the start must skip names that are not capture devices.
  UsbpcapCapture() {
    usb.add_root_hub(1);
    usb.add_device(FakeUsbSysfs::cdc_acm("1-2", address, false));
    usb.add_acm_tty("1-2", 0, "ttyACM0");
    const std::string root = usb.folder("usb1").string();
    capture.names = {u"COM1", u"USBPcap1"};
    capture.devices[u"USBPcap1"].hub_link = u"\\??\\" + std::u16string(root.begin(), root.end());
  }

  testing::FakeCaptureScript& script() { return *capture.devices[u"USBPcap1"].script; }

  // Shares stop and buffer with the reader. StartFailuresLeaveNothingOpen checks that a failed
  // start keeps no copy of either.
  std::expected<WorkerThread, std::string> start() {
    return start_usbpcap_capture(UsbpcapPlatform{*sysfs, capture}, identity, stop, buffer);
  }

  // Starts, lets the reader take every scripted read, then (when `ask_to_stop`) sets the stop
  // flag; answers what the session's buffer holds once the reader has ended.
  Outcome run(bool ask_to_stop = true) {
    // Polls every 1 ms until the thread ends by itself or the script has no reads left, and only
    // then sets stop. Without ask_to_stop, the reader must end on its own.
    auto thread = start();
    EXPECT_TRUE(thread) << thread.error();
    if (!thread) return {};
    if (ask_to_stop) {
      while (!thread->finished() && script().reads_left() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stop->set();
    }
    EXPECT_TRUE(thread->join());
    // Catches a reader that ends without closing its device.
    EXPECT_EQ(capture.open_now(), 0);  // the reader closed its device
    return take_outcome();
  }

  Outcome take_outcome() {
    Outcome outcome;
    EXPECT_TRUE(buffer->with_locked([&](TrafficBuffer& traffic) {
      // Drains with ended_drain_max and false, and reads the issue in the same locked call.
      outcome.records = traffic.drain_buffer(ended_drain_max, false).records;
      outcome.issue = traffic.issue();
    }));
    return outcome;
  }

  void script_reads(const std::vector<StreamBytes>& reads) {
    // Each read delivers its bytes at once.
    for (const auto& bytes : reads) script().script_read(ScriptedRead::at_once(bytes));
  }

  TempDir dir;
  FakeSysfsTree tree{fs::canonical(dir.path())};
  FakeUsbSysfs usb{tree};
  std::unique_ptr<os::UsbDeviceTree> sysfs = os::make_sysfs_usb_device_tree(tree.roots().sysfs, tree.roots().dev);
  FakeUsbpcapDevices capture;
  SharedStopFlag stop = std::make_shared<StopFlag>();
  SharedTrafficBuffer buffer = new_traffic_buffer(std::nullopt);
};

// No reads are scripted, so the reader is stopped before any pcap header.
TEST_F(UsbpcapCapture, StartSetsUpTheDriverForTheTargetAddress) {
  const auto outcome = run();
  EXPECT_TRUE(outcome.records.empty());
  EXPECT_EQ(outcome.issue, std::string(usbpcap_incomplete_end_text));  // stopped before any header
  // A 17-byte address filter. Byte 0 gets 1 << 5 = 0x20, so bit 5 stands for address 5.
  std::array<std::uint8_t, 17> filter{};
  filter[0] = 1 << address;
  const std::vector<ControlCall> expected{
      {os::UsbpcapControl::set_snaplen_size, {0x00, 0x00, 0x01, 0x00}},
      {os::UsbpcapControl::setup_buffer, {0x00, 0x00, 0x40, 0x00}},
      {os::UsbpcapControl::start_filtering, StreamBytes(filter.begin(), filter.end())},
      {os::UsbpcapControl::stop_filtering, {}},
      {os::UsbpcapControl::stop_filtering, {}},  // once more after the failure text
  };
  EXPECT_EQ(script().controls(), expected);
}

// A read ending on a whole record and then a stop gives no issue, and stop_filtering goes out
// exactly once. The lone record's timestamp, 10 s + 500000 µs, becomes elapsed 0.0 because it is
// the first.
TEST_F(UsbpcapCapture, ACleanStopEndsWithoutAnIssue) {
  script_reads({concat({testing::pcap_global_header(), rx(1, {'h', 'i'}, 10, 500000)})});
  const auto outcome = run();
  EXPECT_EQ(outcome.records, std::vector<Record>{record(1, 0.0, Direction::rx, {'h', 'i'}, 2)});
  EXPECT_EQ(outcome.issue, std::nullopt);
  const auto controls = script().controls();
  EXPECT_EQ(std::count(controls.begin(), controls.end(), ControlCall{os::UsbpcapControl::stop_filtering, {}}), 1);
}

// The stream mixes records the parser must skip: an IN submit, a packet for device 6, one for
// endpoint 0x81 and one for endpoint 0x80 with transfer 2. Elapsed is in milliseconds from the
// first record. The write completes at 100 s + 2500 µs, giving 2.5. The last read, at 100 s + 1000
// µs, would give 1.0 and keeps 2.5 instead.
TEST_F(UsbpcapCapture, RecordsSplitAcrossReadsAtEveryOffsetAreNeitherLostNorDoubled) {
  const StreamBytes stream = concat({
      testing::pcap_global_header(),
      rx_submit(1),
      rx(1, {'a', 'b', 'c'}, 100, 0),
      testing::pcap_bytes({.irp = 9, .completion = true, .device = 6, .endpoint = bulk_in, .data_length = 1, .payload = {'x'}}),
      tx_submit(2, {'w', 'r'}),
      testing::pcap_bytes({.irp = 3, .completion = true, .device = address, .endpoint = 0x81, .data_length = 1, .payload = {'n'}}),
      tx_complete(2, 0, 100, 2500),
      testing::pcap_bytes({.irp = 4, .completion = true, .device = address, .endpoint = 0x80, .transfer = 2, .data_length = 1,
                           .payload = {'c'}}),
      rx(5, {'d'}, 100, 1000),  // the clock went back: elapsed stays
  });
  const std::vector<Record> expected{record(1, 0.0, Direction::rx, {'a', 'b', 'c'}, 3),
                                     record(2, 2.5, Direction::tx, {'w', 'r'}, 2),
                                     record(3, 2.5, Direction::rx, {'d'}, 1)};
  // The whole stream in one read, and in two reads split at every offset.
  for (std::size_t split = 0; split < stream.size(); ++split) {
    SCOPED_TRACE(split);
    stop = std::make_shared<StopFlag>();
    buffer = new_traffic_buffer(std::nullopt);
    capture.devices[u"USBPcap1"].script = std::make_shared<testing::FakeCaptureScript>();
    if (split > 0) script().script_read(ScriptedRead::at_once(StreamBytes(stream.begin(), stream.begin() + split)));
    script().script_read(ScriptedRead::after(1, StreamBytes(stream.begin() + split, stream.end())));
    const auto outcome = run();
    ASSERT_EQ(outcome.records, expected);
    ASSERT_EQ(outcome.issue, std::nullopt);
  }
}

// Completions arrive in the order 2, 3, 1 and 1 again. Sequence numbers follow completion order:
// irp 2 becomes record 1 at 1 s + 0 µs, elapsed 0.0, and irp 1 becomes record 2 at 1 s + 1000 µs,
// elapsed 1.0. The second completion for irp 1 and the one for untracked irp 3 add nothing.
TEST_F(UsbpcapCapture, WritesCompleteInAnyOrderWithTheirSubmittedPayloadAndLength) {
  script_reads({concat({testing::pcap_global_header(), tx_submit(1, {'o', 'n', 'e'}), tx_submit(2, {'t', 'w', 'o'}),
                        tx_submit(3, {}),  // nothing captured: not tracked
                        tx_complete(2, 0, 1, 0), tx_complete(3), tx_complete(1, 0, 1, 1000), tx_complete(1)})});
  const auto outcome = run();
  EXPECT_EQ(outcome.records, (std::vector<Record>{record(1, 0.0, Direction::tx, {'t', 'w', 'o'}, 3),
                                                  record(2, 1.0, Direction::tx, {'o', 'n', 'e'}, 3)}));
  EXPECT_EQ(outcome.issue, std::nullopt);
}

// Both failed transfers post their status. The issue ends up holding the later one, 0xC0010000,
// and the empty read rx(3, {}) adds no record.
TEST_F(UsbpcapCapture, TransfersEndingWithAStatusPostItAndMakeNoRecord) {
  script_reads({concat({testing::pcap_global_header(), tx_submit(1, {'s'}), tx_complete(1, 0xC0000004),
                        rx(2, {'e'}, 0, 0, 0xC0010000), rx(3, {}), rx(4, {'o', 'k'}, 0, 0)})});
  const auto outcome = run();
  EXPECT_EQ(outcome.records, std::vector<Record>{record(1, 0.0, Direction::rx, {'o', 'k'}, 2)});
  EXPECT_EQ(outcome.issue, "USB transfer ended with status 0xC0010000.");
}

TEST_F(UsbpcapCapture, AStalledWriteIsReportedWithItsStatus) {
  script_reads({concat({testing::pcap_global_header(), tx_submit(1, {'s'}), tx_complete(1, 0xC0000004)})});
  const auto outcome = run();
  EXPECT_TRUE(outcome.records.empty());
  EXPECT_EQ(outcome.issue, "USB transfer ended with status 0xC0000004.");
}

// Only 3 of 70000 bytes are in the packet. The record keeps those 3 bytes with transferred 70000
// and raises usbpcap_truncated_text.
TEST_F(UsbpcapCapture, ACutPacketPostsTheTruncationIssueAndKeepsWhatWasCaptured) {
  script_reads({concat({testing::pcap_global_header(),
                        testing::pcap_bytes({.irp = 1, .device = address, .endpoint = bulk_out, .data_length = 70000,
                                             .payload = {'c', 'u', 't'}}),
                        tx_complete(1)})});
  const auto outcome = run();
  EXPECT_EQ(outcome.records, std::vector<Record>{record(1, 0.0, Direction::tx, {'c', 'u', 't'}, 70000)});
  EXPECT_EQ(outcome.issue, std::string(usbpcap_truncated_text));
}

TEST_F(UsbpcapCapture, ReaderFailuresEndTheCaptureWithTheirText) {
  const StreamBytes header = testing::pcap_global_header();
  StreamBytes many_writes = header;
  // Builds 257 pending writes, irps 1 to 257.
  for (std::uint64_t irp = 1; irp <= 257; ++irp) many_writes = concat({many_writes, tx_submit(irp, {'w'})});
  struct Case {
    const char* name;
    std::vector<ScriptedRead> reads;
    std::string issue;
    std::size_t records = 0;
  };
  // Every case ends the reader by itself, without a stop. The size cases use device 9, so packet
  // size is checked before the target filter. A read of 0 bytes keeps the record already parsed. A
  // read that cannot start and one that finishes with an error both use the "USBPcap read failed.
  // " prefix.
  const std::vector<Case> cases{
      {"the 257th pending write", {ScriptedRead::at_once(many_writes)}, std::string(usbpcap_pending_writes_text)},
      {"an irp submitted twice", {ScriptedRead::at_once(concat({header, tx_submit(1, {'a'}), tx_submit(1, {'b'})}))},
       std::string(usbpcap_pending_writes_text)},
      {"another magic", {ScriptedRead::at_once(testing::pcap_global_header(0xA1B23C4D))},
       std::string(usbpcap_unsupported_format_text)},
      {"another version", {ScriptedRead::at_once(testing::pcap_global_header(0xA1B2C3D4, 2, 3))},
       std::string(usbpcap_unsupported_format_text)},
      {"another link type", {ScriptedRead::at_once(testing::pcap_global_header(0xA1B2C3D4, 2, 4, 1))},
       std::string(usbpcap_unsupported_format_text)},
      {"a packet below 27 bytes",
       {ScriptedRead::at_once(concat({header, testing::pcap_bytes({.irp = 1, .device = 9, .incl_len = 26, .orig_len = 26})}))},
       std::string(usbpcap_invalid_packet_size_text)},
      {"a packet above 65536 bytes",
       {ScriptedRead::at_once(concat({header, testing::pcap_bytes({.irp = 1, .device = 9, .incl_len = 65537, .orig_len = 65537})}))},
       std::string(usbpcap_invalid_packet_size_text)},
      {"orig_len below incl_len",
       {ScriptedRead::at_once(concat({header, testing::pcap_bytes({.irp = 1, .device = 9, .orig_len = 26})}))},
       std::string(usbpcap_invalid_packet_size_text)},
      {"a bulk header below 27 bytes",
       {ScriptedRead::at_once(concat({header, testing::pcap_bytes({.completion = true, .device = address, .endpoint = bulk_in,
                                                                   .header_length = 26, .orig_len = 27})}))},
       std::string(usbpcap_invalid_bulk_record_text)},
      {"a bulk length that does not add up",
       {ScriptedRead::at_once(concat({header, testing::pcap_bytes({.completion = true, .device = address, .endpoint = bulk_in,
                                                                   .data_length = 2, .payload = {1, 2}, .orig_len = 30})}))},
       std::string(usbpcap_invalid_bulk_record_text)},
      {"more captured than the transfer had",
       {ScriptedRead::at_once(concat({header, testing::pcap_bytes({.completion = true, .device = address, .endpoint = bulk_in,
                                                                   .data_length = 1, .payload = {1, 2}, .orig_len = 29})}))},
       std::string(usbpcap_invalid_bulk_record_text)},
      {"a read of 0 bytes", {ScriptedRead::at_once(concat({header, rx(1, {'k'})})), ScriptedRead::after(2, {})},
       std::string(usbpcap_stream_closed_text), 1},
      {"a read that cannot start", {ScriptedRead::failing_start(os::error_from_errno(EIO))},
       "USBPcap read failed. " + os::error_from_errno(EIO).text},
      {"a read that completes with an error", {ScriptedRead::failing_finish(os::error_from_errno(ENXIO))},
       "USBPcap read failed. " + os::error_from_errno(ENXIO).text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    buffer = new_traffic_buffer(std::nullopt);
    capture.devices[u"USBPcap1"].script = std::make_shared<testing::FakeCaptureScript>();
    for (const auto& read : c.reads) script().script_read(read);
    const auto outcome = run(false);
    EXPECT_EQ(outcome.issue, c.issue);
    EXPECT_EQ(outcome.records.size(), c.records);
    const auto controls = script().controls();
    // Whatever the failure, stop_filtering is the last control code sent.
    EXPECT_EQ(controls.back(), (ControlCall{os::UsbpcapControl::stop_filtering, {}}));
  }
}

// The first wait fails, the outstanding read is cancelled, and the read reports ECANCELED.
TEST_F(UsbpcapCapture, AFailedWaitCancelsAndTheAbortedReadIsAReadFailure) {
  script().fail_wait(1);
  const auto outcome = run(false);
  EXPECT_EQ(outcome.issue, "USBPcap read failed. " + os::error_from_errno(ECANCELED).text);
}

TEST_F(UsbpcapCapture, StoppingWithAWriteOutstandingOrAPartialRecordIsIncomplete) {
  const StreamBytes header = testing::pcap_global_header();
  const StreamBytes partial = rx(1, {'p'});
  // Three streams: a write submitted but never completed, a record missing its last byte, and a
  // global header missing its last byte.
  for (const auto& stream : {concat({header, tx_submit(1, {'w'})}), concat({header, StreamBytes(partial.begin(), partial.end() - 1)}),
                             StreamBytes(header.begin(), header.end() - 1)}) {
    buffer = new_traffic_buffer(std::nullopt);
    stop = std::make_shared<StopFlag>();
    capture.devices[u"USBPcap1"].script = std::make_shared<testing::FakeCaptureScript>();
    script_reads({stream});
    EXPECT_EQ(run().issue, std::string(usbpcap_incomplete_end_text));
  }
}

TEST_F(UsbpcapCapture, DataDeliveredAfterTheStopIsStillParsed) {
  script_reads({testing::pcap_global_header()});
  // The stop code goes out after this slice; the driver still delivers a record after it.
  script().at_wait(1, [this] {
    stop->set();
    script().script_read(ScriptedRead::at_once(rx(1, {'l', 'a', 't', 'e'})));
  });
  const auto outcome = run(false);
  EXPECT_EQ(outcome.records, std::vector<Record>{record(1, 0.0, Direction::rx, {'l', 'a', 't', 'e'}, 4)});
  EXPECT_EQ(outcome.issue, std::nullopt);
}

// The device is removed at the third wait, and the capture ends right there, after exactly 3
// waits.
TEST_F(UsbpcapCapture, UnpluggingDuringAnIdleLineEndsTheCaptureWithinOneSlice) {
  script_reads({testing::pcap_global_header()});
  script().at_wait(3, [this] { usb.remove_device("1-2"); });
  const auto outcome = run(false);
  EXPECT_EQ(outcome.issue, std::string(usbpcap_disconnected_text));
  EXPECT_EQ(script().waits(), 3);
}

// The unplug comes at the first wait, after data has arrived. The capture ends with the
// during-capture text, and rx(1, {'z'}) does not become a record.
TEST_F(UsbpcapCapture, UnpluggingWhileDataArrivesEndsTheCaptureAfterThatRead) {
  script_reads({testing::pcap_global_header()});
  script().script_read(ScriptedRead::after(0, rx(1, {'z'})));
  script().at_wait(1, [this] { usb.remove_device("1-2"); });
  const auto outcome = run(false);
  EXPECT_EQ(outcome.issue, std::string(usbpcap_disconnected_during_capture_text));
  EXPECT_TRUE(outcome.records.empty());
}

// The stop code runs when the capture stops, and its failure becomes the capture's issue.
TEST_F(UsbpcapCapture, AFailingStopCodeEndsTheCapture) {
  script().fail_control(os::UsbpcapControl::stop_filtering, os::error_from_errno(EIO));
  EXPECT_EQ(run().issue, "Could not stop USBPcap. " + os::error_from_errno(EIO).text);
}

TEST_F(UsbpcapCapture, AnUnusableBufferLockLosesRecordsWithoutUsingSequenceNumbers) {
  // A pcap stream parsed straight into a buffer whose lock a failing thread left unusable.
  auto poisoned = new_traffic_buffer(std::nullopt);
  // Throwing inside with_locked leaves the buffer's lock unusable.
  try {
    (void)poisoned->with_locked([](TrafficBuffer&) { throw std::runtime_error("fail"); });
  } catch (const std::runtime_error&) {
  }
  UsbpcapStreamParser lost(address, bulk_out, bulk_in, poisoned);
  // feed still succeeds when the buffer cannot take the record.
  ASSERT_TRUE(lost.feed(concat({testing::pcap_global_header(), rx(1, {'a'})})));
  UsbpcapStreamParser parser(address, bulk_out, bulk_in, buffer);
  // The good buffer's records start at sequence 1, and 5 s + 1000 µs after 5 s + 0 µs gives
  // elapsed 1.0.
  ASSERT_TRUE(parser.feed(concat({testing::pcap_global_header(), rx(1, {'a'}, 5, 0), rx(2, {'b'}, 5, 1000)})));
  EXPECT_TRUE(parser.clean_end());
  EXPECT_EQ(take_outcome().records, (std::vector<Record>{record(1, 0.0, Direction::rx, {'a'}, 1), record(2, 1.0, Direction::rx, {'b'}, 1)}));
}

struct StartCase {
  const char* name;
  std::function<void(FakeUsbSysfs&, FakeUsbpcapDevices&)> arrange;
  std::string text;
};

TEST_F(UsbpcapCapture, StartFailuresLeaveNothingOpen) {
  const auto eio = os::error_from_errno(EIO);
  const auto busy = os::error_from_errno(EWOULDBLOCK);
  // Each case breaks one step of the start. A query open failure and a hub link failure both read
  // as not attached, the same as a foreign hub. None of "USBPcap", "usbpcap1" or "USBPcapX" counts
  // as a control device. on_capture_open changes the device's number to 7 between the open and the
  // setup codes.
  const std::vector<StartCase> cases{
      {"an identity that cannot be resolved", [](FakeUsbSysfs& usb, FakeUsbpcapDevices&) { usb.remove_device("1-2"); },
       std::string(usb_target_unusable_text)},
      {"the device names cannot be listed", [&](FakeUsbSysfs&, FakeUsbpcapDevices& c) { c.list_failure = eio; },
       "Could not find USBPcap devices. " + eio.text},
      {"no control device", [](FakeUsbSysfs&, FakeUsbpcapDevices& c) { c.names = {u"COM1", u"USBPcap", u"usbpcap1", u"USBPcapX"}; },
       std::string(usbpcap_unavailable_text)},
      {"another root hub", [](FakeUsbSysfs&, FakeUsbpcapDevices& c) { c.devices[u"USBPcap1"].hub_link = u"\\??\\elsewhere"; },
       std::string(usbpcap_not_attached_text)},
      {"the query open fails", [&](FakeUsbSysfs&, FakeUsbpcapDevices& c) { c.devices[u"USBPcap1"].query_open_failure = eio; },
       std::string(usbpcap_not_attached_text)},
      {"the hub link fails", [&](FakeUsbSysfs&, FakeUsbpcapDevices& c) { c.devices[u"USBPcap1"].hub_link_failure = eio; },
       std::string(usbpcap_not_attached_text)},
      {"access denied", [](FakeUsbSysfs&, FakeUsbpcapDevices& c) { c.devices[u"USBPcap1"].capture_open_failure = os::error_from_errno(EACCES); },
       std::string(usbpcap_access_denied_text)},
      {"another capture holds it", [&](FakeUsbSysfs&, FakeUsbpcapDevices& c) { c.devices[u"USBPcap1"].capture_open_failure = busy; },
       "Could not open USBPcap. Close any capture on this USB controller and retry. " + busy.text},
      {"the device goes before the setup codes",
       [](FakeUsbSysfs& usb, FakeUsbpcapDevices& c) { c.devices[u"USBPcap1"].on_capture_open = [&usb] { usb.set_devnum("1-2", 7); }; },
       std::string(usbpcap_target_changed_text)},
      {"a setup code fails",
       [&](FakeUsbSysfs&, FakeUsbpcapDevices& c) { c.devices[u"USBPcap1"].script->fail_control(os::UsbpcapControl::setup_buffer, eio); },
       "USBPcap could not start capture. " + eio.text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh device set per case, copying only the names and the hub link, so failures set by
    // earlier cases do not carry over.
    FakeUsbpcapDevices fresh;
    fresh.names = capture.names;
    fresh.devices[u"USBPcap1"].hub_link = capture.devices[u"USBPcap1"].hub_link;
    c.arrange(usb, fresh);
    auto thread = start_usbpcap_capture(UsbpcapPlatform{*sysfs, fresh}, identity, stop, buffer);
    ASSERT_FALSE(thread);
    EXPECT_EQ(thread.error(), c.text);
    EXPECT_EQ(fresh.open_now(), 0);
    // use_count 1 shows the failed start kept no copy of the stop flag or the buffer.
    EXPECT_EQ(stop.use_count(), 1);
    EXPECT_EQ(buffer.use_count(), 1);
    const auto controls = fresh.devices[u"USBPcap1"].script->controls();
    EXPECT_EQ(std::count(controls.begin(), controls.end(), ControlCall{os::UsbpcapControl::stop_filtering, {}}), 0);
    // Restores the device and its tty, since some cases removed the device or changed its number.
    usb.remove_device("1-2");
    tree.remove_tty("ttyACM0");
    usb.add_device(FakeUsbSysfs::cdc_acm("1-2", address, false));
    usb.add_acm_tty("1-2", 0, "ttyACM0");
  }
}

TEST_F(UsbpcapCapture, TheControlDeviceIsFoundByItsHubLinkAmongSeveral) {
  const std::string root = usb.folder("usb1").string();
  capture.names = {u"USBPcap2", u"USBPcap10", u"USBPcap1"};
  capture.devices[u"USBPcap2"].hub_link = u"\\\\?\\other";
  capture.devices[u"USBPcap10"].query_open_failure = os::error_from_errno(EIO);
  // Letter case and the prefixes do not matter.
  std::u16string link = u"\\??\\\\\\?\\" + std::u16string(root.begin(), root.end());
  // Upper-cases ASCII letters only.
  for (auto& unit : link) unit = unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
  capture.devices[u"USBPcap1"].hub_link = link;
  script_reads({concat({testing::pcap_global_header(), rx(1, {'!'})})});
  EXPECT_EQ(run().records.size(), 1u);
  // USBPcap2 matched no hub, so its script records no open while USBPcap1's records one.
  EXPECT_EQ(capture.devices[u"USBPcap2"].script->opened(), 0);
  EXPECT_EQ(script().opened(), 1);
}

}  // namespace
}  // namespace wren
