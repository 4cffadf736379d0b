// The in-process capture end to end on the Linux layers: a sysfs fixture for the device and a FIFO
// of recorded usbmon events in place of the bus's usbmon node.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_sysfs_tree.hpp"
#include "fakes/fake_usb_sysfs.hpp"
#include "os/linux/sysfs_usb_devices.hpp"
#include "os/linux/usbmon_capture.hpp"
#include "support/capture_streams.hpp"
#include "support/test_support.hpp"
#include "capture/usbpcap.hpp"

namespace wren {
namespace {

namespace fs = std::filesystem;
using testing::FakeSysfsTree;
using testing::FakeUsbSysfs;
using testing::StreamBytes;
using testing::TempDir;
using testing::UsbmonEvent;

const std::string identity = "USB\\VID_2341&PID_0043\\7533";

// Builds bus 1 with a root hub and two CDC ACM devices in a fake sysfs tree. Only 1-2 gets a tty.
// The device tree and the usbmon capture layer are built over the same roots, so a node the test
// creates in tree.dev() is the one the capture opens.
class UsbmonMonitor : public ::testing::Test {
 protected:
  UsbmonMonitor() {
    usb.add_root_hub(1);
    // The test's events give this device devnum 5, which is why the event builders default to 5.
    usb.add_device(FakeUsbSysfs::cdc_acm("1-2", 5, false));  // bulk OUT 0x04, bulk IN 0x83
    usb.add_acm_tty("1-2", 0, "ttyACM0");
    // Same bus, devnum 6: its transfers share the one usbmon stream and must not appear among the
    // records.
    usb.add_device(FakeUsbSysfs::cdc_acm("1-3", 6, false));
  }

  // Each call starts a new capture worker with the fixture's stop flag and buffer. When the
  // capture cannot start, the result holds the error text, which the later tests compare.
  std::expected<WorkerThread, std::string> start() {
    return start_usbpcap_capture(UsbpcapPlatform{*devices, *capture}, identity, stop, buffer);
  }

  // Drains the buffer under its lock. The polling loop appends every call's result and expects
  // exactly five records, so a call must return only records not drained before.
  std::vector<Record> records() {
    std::vector<Record> out;
    EXPECT_TRUE(buffer->with_locked([&](TrafficBuffer& traffic) {
      for (auto& record : traffic.drain_buffer(ended_drain_max, true).records) out.push_back(std::move(record));
    }));
    return out;
  }

  // Reads the buffer's issue text under the same lock; the first test expects it to be set by the
  // killed read.
  std::optional<std::string> issue() {
    std::optional<std::string> text;
    EXPECT_TRUE(buffer->with_locked([&](TrafficBuffer& traffic) { text = traffic.issue(); }));
    return text;
  }

  TempDir dir;
  FakeSysfsTree tree{fs::canonical(dir.path())};
  FakeUsbSysfs usb{tree};
  // Members initialise in declaration order, so devices and capture, which use tree's roots, must
  // stay declared after tree.
  std::unique_ptr<os::UsbDeviceTree> devices = os::make_sysfs_usb_device_tree(tree.roots().sysfs, tree.roots().dev);
  std::unique_ptr<os::UsbpcapDevices> capture = os::make_usbmon_capture_devices(tree.roots().sysfs, tree.dev().string());
  SharedStopFlag stop = std::make_shared<StopFlag>();
  SharedTrafficBuffer buffer = new_traffic_buffer(std::nullopt);
};

TEST_F(UsbmonMonitor, RecordedEventsThroughAFifoGiveTheDevicesTransfers) {
  const fs::path node = tree.dev() / "usbmon1";
  // A FIFO takes the place of bus 1's usbmon node, so the capture reads exactly the bytes the test
  // writes.
  ASSERT_EQ(::mkfifo(node.c_str(), 0600), 0);
  // Read and write, so the FIFO has a writer before the capture opens it.
  const int writer = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);

  auto thread = start();
  ASSERT_TRUE(thread) << thread.error();

  // Builds OUT events on endpoint 0x04. A submission carries the data and its size; a completion
  // carries no data and reports length 3.
  const auto out = [](std::uint64_t id, char type, std::int64_t sec, std::int32_t usec, StreamBytes data = {},
                      std::uint8_t devnum = 5) {
    const auto length = static_cast<std::uint32_t>(type == 'S' ? data.size() : 3);
    return UsbmonEvent{.id = id, .type = type, .endpoint = 0x04, .devnum = devnum, .ts_sec = sec, .ts_usec = usec,
                       .status = type == 'S' ? -115 : 0, .length = length, .data = std::move(data)};
  };
  // Builds IN events on endpoint 0x83. A submission asks for 512 bytes with no data; a completion
  // carries what arrived, with its size as the length and a status that can be set.
  const auto in = [](std::uint64_t id, char type, std::int64_t sec, std::int32_t usec, StreamBytes data = {},
                     std::uint8_t devnum = 5, std::int32_t status = 0) {
    const auto length = static_cast<std::uint32_t>(type == 'S' ? 512 : data.size());
    return UsbmonEvent{.id = id, .type = type, .endpoint = 0x83, .devnum = devnum, .ts_sec = sec, .ts_usec = usec,
                       .status = type == 'S' ? -115 : status, .length = length, .data = std::move(data)};
  };
  // Control transfers (transfer 2, endpoint 0x80) of 18 bytes. None of them shows up in the
  // expected records.
  const auto control = [](std::uint64_t id, char type, std::int64_t sec) {
    return UsbmonEvent{.id = id, .type = type, .transfer = 2, .endpoint = 0x80, .devnum = 5, .ts_sec = sec,
                       .status = type == 'S' ? -115 : 0, .length = 18, .data = type == 'S' ? StreamBytes{} : StreamBytes(18, 1)};
  };
  // The port was open before the capture started, so reads 0x21 and 0x22 (and another device's
  // 0x41) were queued unseen; their completions come first, then the driver resubmits them.
  const std::vector<UsbmonEvent> events{
      control(0x10, 'S', 1000),
      control(0x10, 'C', 1000),
      in(0x20, 'S', 1000, 100),
      in(0x21, 'C', 1000, 200, {'h', 'e', 'l'}),
      in(0x21, 'S', 1000, 210),
      in(0x41, 'C', 1000, 220, {'n', 'o'}, 6),
      out(0x30, 'S', 1000, 300, {'A', 'T', '\r'}),
      in(0x40, 'S', 1000, 350, {}, 6),
      out(0x31, 'S', 1000, 360, {'x', 'y', 'z'}, 6),
      in(0x22, 'C', 1000, 700, {'l', 'o'}),
      in(0x22, 'S', 1000, 710),
      out(0x30, 'C', 1000, 1200),
      in(0x40, 'C', 1000, 1300, {'n', 'o'}, 6),
      out(0x31, 'C', 1000, 1400, {}, 6),
      in(0x20, 'C', 1000, 5200, {'O', 'K', '\r', '\n'}),
      in(0x20, 'S', 1000, 5300),
      control(0x11, 'S', 1001),
      in(0x20, 'C', 1001, 200, {'>'}),
      in(0x20, 'S', 1001, 300),
      in(0x20, 'C', 1001, 400, {}, 5, -2),  // the port was closed: the read is killed, no data
  };
  const StreamBytes bytes = testing::usbmon_bytes(events);
  // Written in uneven pieces, as a busy bus would fill the reads.
  for (std::size_t at = 0; at < bytes.size(); at += 37) {
    // The last piece is whatever remains, so it may be shorter than 37.
    const std::size_t piece = std::min<std::size_t>(37, bytes.size() - at);
    ASSERT_EQ(::write(writer, bytes.data() + at, piece), static_cast<ssize_t>(piece));
  }

  std::vector<Record> seen;
  // Polls about every 2 ms, up to 2000 times, until five records are seen.
  for (int tries = 0; tries < 2000 && seen.size() < 5; ++tries) {
    for (auto& record : records()) seen.push_back(std::move(record));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The worker is stopped and joined before the final drain, so nothing can be recorded after it.
  stop->set();
  EXPECT_TRUE(thread->join());
  for (auto& record : records()) seen.push_back(std::move(record));
  ::close(writer);

  // Times count from the first record, read 0x21 at 1000 s + 200 us. Read 0x22 at 700 us gives
  // 0.5. "AT\r" completes at 1200 us, giving 1.0, so a write is timed at its completion. "OK\r\n"
  // at 5200 us gives 5.0, and the 1001 s + 200 us read gives 1000.0. Device 6's data is absent.
  const std::vector<Record> expected{
      Record{1, 0.0, Direction::rx, {'h', 'e', 'l'}, 0u, 3},
      Record{2, 0.5, Direction::rx, {'l', 'o'}, 0u, 2},
      Record{3, 1.0, Direction::tx, {'A', 'T', '\r'}, 0u, 3},
      Record{4, 5.0, Direction::rx, {'O', 'K', '\r', '\n'}, 0u, 4},
      Record{5, 1000.0, Direction::rx, {'>'}, 0u, 1},
  };
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(seen[i].sequence, expected[i].sequence);
    EXPECT_DOUBLE_EQ(seen[i].elapsed_ms, expected[i].elapsed_ms);
    EXPECT_EQ(seen[i].direction, expected[i].direction);
    EXPECT_EQ(seen[i].bytes, expected[i].bytes);
    EXPECT_EQ(seen[i].transferred, expected[i].transferred);
    EXPECT_EQ(seen[i].status, expected[i].status);
  }
  // The read with status -2 adds no record, only this issue.
  EXPECT_EQ(issue(), "USB transfer ended with status 0xC0010000.");  // the killed read
}

// With no usbmon node at all, the text says capture is unavailable. With only bus 2's node, the
// text is the not-attached one, since the device is on bus 1.
TEST_F(UsbmonMonitor, ABusWithoutItsUsbmonNodeHasNoCaptureDriver) {
  EXPECT_EQ(start().error(), std::string(usbpcap_unavailable_text));
  testing::write_file(tree.dev() / "usbmon2", "");  // another bus only
  EXPECT_EQ(start().error(), std::string(usbpcap_not_attached_text));
}

// A second open of the same node for capture, while holder keeps the first, must fail with the
// busy text and EWOULDBLOCK's errno text, not with an access-denied text.
TEST_F(UsbmonMonitor, AnotherCaptureOfTheBusIsNotAnAccessDenial) {
  const fs::path node = tree.dev() / "usbmon1";
  testing::write_file(node, "");
  auto holder = capture->open(u"\\\\.\\USBPcap1", os::ControlDeviceAccess::capture);
  ASSERT_TRUE(holder);
  EXPECT_EQ(start().error(), "Could not open USBPcap. Close any capture on this USB controller and retry. " +
                                 os::error_from_errno(EWOULDBLOCK).text);
}

}  // namespace
}  // namespace wren
