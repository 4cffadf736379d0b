/*
 * Drives the usbmon-backed implementation of os::UsbpcapDevices against a fake tree whose /dev
 * holds usbmon nodes: a FIFO for bus 1, made in the fixture, or plain files. Devices are listed as
 * USBPcapN names and opened by their "\\\\.\\USBPcapN" path in query or capture mode. They are
 * configured through UsbpcapControl requests, then read with start_read, wait_read, cancel_read
 * and finish_read. Each capture test opens the device before the writer, starts filtering, writes
 * usbmon binary events into the node and compares what reads deliver with the expected pcap
 * stream.
 */
#include "os/linux/usbmon_capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>

#include "fakes/fake_sysfs_tree.hpp"
#include "fakes/fake_usb_sysfs.hpp"
#include "support/capture_streams.hpp"
#include "support/test_support.hpp"

namespace wren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeSysfsTree;
using testing::FakeUsbSysfs;
using testing::StreamBytes;
using testing::TempDir;

// The write end of a FIFO that stands in for a usbmon node.
class FifoWriter {
 public:
  // Opening a FIFO's write end with O_NONBLOCK fails while nobody has it open for reading, so
  // tests build the writer only after opening the capture device; on failure fd_ is -1 and every
  // write fails its assertion.
  explicit FifoWriter(const fs::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) {}
  ~FifoWriter() { close(); }
  // A short or failed write fails the test, so each chunk lands in the FIFO whole.
  void write(const StreamBytes& bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // After the first close fd_ is -1, so the destructor's later call does nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class UsbmonCapture : public ::testing::Test {
 protected:
  UsbmonCapture() {
    usb.add_root_hub(1);
    // Only bus 1 has a root hub and a node; tests that want other buses create plain files beside
    // it.
    fifo = tree.dev() / "usbmon1";
    ::mkfifo(fifo.c_str(), 0600);
  }

  // A failed open is recorded as a test failure and returned as nullptr.
  std::unique_ptr<os::UsbpcapDevice> open(std::u16string_view path, os::ControlDeviceAccess access) {
    auto device = devices->open(path, access);
    EXPECT_TRUE(device) << (device ? "" : device.error().text);
    return device ? std::move(*device) : nullptr;
  }

  // Reads once: at once, or after the pending read was signalled.
  os::Result<std::size_t> read(os::UsbpcapDevice& device, std::span<std::uint8_t> buffer) {
    // start_read either fails, completes at once with a byte count, or leaves the read pending as
    // an empty optional.
    auto started = device.start_read(buffer);
    if (!started) return std::unexpected(started.error());
    if (*started) return **started;
    // A pending read not signalled within two seconds is cancelled, so finish_read returns the
    // cancelled error instead of blocking.
    if (device.wait_read(2000ms) != os::ReadWait::signalled) {
      ADD_FAILURE() << "the read was not signalled";
      device.cancel_read();
    }
    return device.finish_read();
  }

  TempDir dir;
  FakeSysfsTree tree{fs::canonical(dir.path())};
  FakeUsbSysfs usb{tree};
  fs::path fifo;
  // The device set reads sysfs for hubs and the tree's /dev for usbmon nodes.
  std::unique_ptr<os::UsbpcapDevices> devices = os::make_usbmon_capture_devices(tree.roots().sysfs, tree.dev().string());
};

TEST_F(UsbmonCapture, EachBusNodeIsAControlDevice) {
  // Of these only usbmon3 and usbmon12 qualify: bus 0, a non-number, a leading zero and no number
  // are skipped, and usbmon1 comes from the fixture.
  for (const char* name : {"usbmon0", "usbmon3", "usbmon12", "usbmonx", "usbmon01", "usbmon"}) {
    testing::write_file(tree.dev() / name, "");
  }
  std::array<char16_t, 64> buffer{};
  auto units = devices->list_dos_devices(buffer);
  ASSERT_TRUE(units);
  // A NUL-separated list ending in an extra NUL: "USBPcap1" and "USBPcap3" take 9 code units each
  // with their NUL, "USBPcap12" takes 10, and the closing NUL makes 29.
  const std::u16string expected(u"USBPcap1\0USBPcap3\0USBPcap12\0\0", 29);
  EXPECT_EQ(std::u16string(buffer.data(), *units), expected);
  std::array<char16_t, 28> small{};
  // 28 units are one short of the 29 needed, so listing fails rather than truncating.
  EXPECT_FALSE(devices->list_dos_devices(small));
}

TEST_F(UsbmonCapture, HubLinkIsTheRootHubOfTheBus) {
  auto device = open(u"\\\\.\\USBPcap1", os::ControlDeviceAccess::query);
  std::array<std::uint8_t, 2048> link{};
  // The hub symlink is the sysfs folder of bus 1's root hub.
  auto length = device->control(os::UsbpcapControl::get_hub_symlink, {}, link);
  ASSERT_TRUE(length);
  const std::string path = usb.folder("usb1").string();
  // UTF-16 little-endian with a terminator: 2 bytes per character, so the length is twice the path
  // length plus one.
  ASSERT_EQ(*length, 2 * (path.size() + 1));
  for (std::size_t i = 0; i < path.size(); ++i) ASSERT_EQ(link[2 * i], static_cast<std::uint8_t>(path[i]));
  EXPECT_EQ(link[2 * path.size()], 0);

  // A query open may not capture.
  std::array<std::uint8_t, 4> snaplen{0, 0, 1, 0};
  EXPECT_FALSE(device->control(os::UsbpcapControl::set_snaplen_size, snaplen, {}));
  std::array<std::uint8_t, 16> buffer{};
  EXPECT_FALSE(device->start_read(buffer));

  // usbmon2 exists but bus 2 has no root hub in sysfs, so its hub symlink query fails.
  testing::write_file(tree.dev() / "usbmon2", "");
  auto orphan = open(u"\\\\.\\USBPcap2", os::ControlDeviceAccess::query);
  EXPECT_FALSE(orphan->control(os::UsbpcapControl::get_hub_symlink, {}, link));
}

TEST_F(UsbmonCapture, OpenFailuresHaveTheirKinds) {
  // Bus 7 has no node, and the other names lack the "\\\\.\\" prefix, the bus number or the
  // USBPcap name, so all report not_found.
  for (const char16_t* name : {u"\\\\.\\USBPcap7", u"USBPcap1", u"\\\\.\\USBPcap", u"\\\\.\\COM1"}) {
    auto missing = devices->open(name, os::ControlDeviceAccess::query);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, os::ErrorKind::not_found);
  }
  auto first = open(u"\\\\.\\USBPcap1", os::ControlDeviceAccess::capture);
  auto query = devices->open(u"\\\\.\\USBPcap1", os::ControlDeviceAccess::query);
  EXPECT_TRUE(query);  // a query never conflicts with a capture
  // Only one capture open per node at a time; releasing the first allows another.
  auto second = devices->open(u"\\\\.\\USBPcap1", os::ControlDeviceAccess::capture);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, os::ErrorKind::busy);
  first.reset();
  EXPECT_TRUE(devices->open(u"\\\\.\\USBPcap1", os::ControlDeviceAccess::capture));
}

TEST_F(UsbmonCapture, AProcessThatMayNotReadTheNodeIsDeniedAccess) {
  // setresgid and setresuid below need root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the open as another user";
  // Directories down to dev become traversable by group and others while the FIFO stays 0600, so
  // the child reaches the node but may not open it.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::permissions(tree.dev().parent_path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::permissions(tree.dev(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 10 marks a failure to drop privileges, apart from the checked outcome 1.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    auto device = devices->open(u"\\\\.\\USBPcap1", os::ControlDeviceAccess::capture);
    auto query = devices->open(u"\\\\.\\USBPcap1", os::ControlDeviceAccess::query);
    ::_exit(!device && device.error().kind == os::ErrorKind::access_denied && device.error().code == EACCES && query ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(UsbmonCapture, ReadsDeliverTheTranslatedStreamAndCancelOrEnd) {
  auto device = open(u"\\\\.\\USBPcap1", os::ControlDeviceAccess::capture);
  FifoWriter writer(fifo);
  // Little-endian 32-bit values: snapshot length 65536 and a ring size of 0x400000.
  const std::array<std::uint8_t, 4> snaplen{0, 0, 1, 0};
  const std::array<std::uint8_t, 4> ring{0, 0, 0x40, 0};
  std::array<std::uint8_t, 17> filter{};
  // Bit 5 of byte 0 selects device address 5.
  filter[0] = 1 << 5;
  ASSERT_TRUE(device->control(os::UsbpcapControl::set_snaplen_size, snaplen, {}));
  ASSERT_TRUE(device->control(os::UsbpcapControl::setup_buffer, ring, {}));  // a FIFO has no ring
  // A filter must be 17 bytes; 16 are refused.
  EXPECT_FALSE(device->control(os::UsbpcapControl::start_filtering, std::span(filter).first(16), {}));
  ASSERT_TRUE(device->control(os::UsbpcapControl::start_filtering, filter, {}));

  std::vector<std::uint8_t> buffer(65536);
  // The first read after filtering starts returns only the pcap global header.
  auto header = read(*device, buffer);
  ASSERT_TRUE(header);
  EXPECT_EQ(StreamBytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*header)),
            testing::pcap_global_header());

  // Nothing yet: the read stays pending through a wait, and a cancel ends it.
  auto pending = device->start_read(buffer);
  ASSERT_TRUE(pending);
  ASSERT_FALSE(*pending);
  EXPECT_EQ(device->wait_read(20ms), os::ReadWait::timed_out);
  device->cancel_read();
  auto cancelled = device->finish_read();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, os::ErrorKind::cancelled);

  // Half an event, another device's event, then the rest: one packet.
  const StreamBytes other = testing::usbmon_bytes({{.id = 1, .endpoint = 0x81, .devnum = 6, .length = 64}});
  const StreamBytes mine = testing::usbmon_bytes({{.id = 2, .endpoint = 0x02, .devnum = 5, .length = 2, .data = {4, 2}}});
  writer.write(other);
  writer.write(StreamBytes(mine.begin(), mine.begin() + 30));
  ASSERT_TRUE(device->start_read(buffer).has_value());
  EXPECT_EQ(device->wait_read(20ms), os::ReadWait::timed_out);
  writer.write(StreamBytes(mine.begin() + 30, mine.end()));
  // Once the rest of the event arrives the pending read completes with exactly one packet.
  ASSERT_EQ(device->wait_read(2000ms), os::ReadWait::signalled);
  auto packet = device->finish_read();
  ASSERT_TRUE(packet);
  EXPECT_EQ(StreamBytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*packet)),
            testing::pcap_bytes({.irp = 2, .device = 5, .endpoint = 0x02, .data_length = 2, .payload = {4, 2}}));

  // The writer going is the end of the stream.
  writer.close();
  // With the writer closed, a read returns 0 bytes, the end of the stream.
  EXPECT_EQ(read(*device, buffer), 0u);
}

TEST_F(UsbmonCapture, BufferedPacketsOutliveTheStopAndSmallReadsTakeThemInPieces) {
  auto device = open(u"\\\\.\\USBPcap1", os::ControlDeviceAccess::capture);
  FifoWriter writer(fifo);
  std::array<std::uint8_t, 17> filter{};
  // Byte 16 set passes every address, so devnum 9 gets through without its own bit.
  filter[16] = 1;
  ASSERT_TRUE(device->control(os::UsbpcapControl::start_filtering, filter, {}));
  writer.write(testing::usbmon_bytes({{.id = 7, .endpoint = 0x81, .devnum = 9, .length = 64}}));
  std::array<std::uint8_t, 10> small{};
  StreamBytes received;
  // 67 bytes in all, read 10 at a time: a 24-byte global header, a 16-byte record header and 27
  // further header bytes for one packet whose IN submission carries no payload.
  while (received.size() < 24 + 16 + 27) {
    auto count = read(*device, small);
    ASSERT_TRUE(count);
    ASSERT_GT(*count, 0u);
    received.insert(received.end(), small.begin(), small.begin() + static_cast<std::ptrdiff_t>(*count));
    // Filtering stops after two reads; what was already translated must still come out in full.
    if (received.size() == 20) {
      ASSERT_TRUE(device->control(os::UsbpcapControl::stop_filtering, {}, {}));
    }
  }
  // This stream was never given a snapshot length.
  StreamBytes expected = testing::pcap_global_header(0xA1B2C3D4, 2, 4, 249);
  expected[16] = 0xFF;  // the default snapshot length, 65535
  expected[17] = 0xFF;
  expected[18] = 0;
  const auto packet = testing::pcap_bytes({.irp = 7, .device = 9, .endpoint = 0x81});
  expected.insert(expected.end(), packet.begin(), packet.end());
  EXPECT_EQ(received, expected);

  writer.write(testing::usbmon_bytes({{.id = 8, .endpoint = 0x81, .devnum = 9, .length = 64}}));
  ASSERT_TRUE(device->start_read(small).has_value());
  // After the stop a new event is not translated, so the read stays pending.
  EXPECT_EQ(device->wait_read(50ms), os::ReadWait::timed_out);  // stopped: nothing more
}

TEST_F(UsbmonCapture, ARecordedFileIsReadToItsEnd) {
  // The FIFO is replaced by a regular file holding a recording, whose end a read reaches instead
  // of waiting.
  fs::remove(fifo);
  // Read 2 was queued before the recording began.
  const StreamBytes events = testing::usbmon_bytes({{.id = 2, .type = 'C', .endpoint = 0x81, .devnum = 3, .length = 2, .data = {0x42, 0x43}},
                                                     {.id = 1, .endpoint = 0x81, .devnum = 3, .length = 8},
                                                     {.id = 1, .type = 'C', .endpoint = 0x81, .devnum = 3, .length = 1, .data = {0x41}}});
  testing::write_file(fifo, std::string(events.begin(), events.end()));
  auto device = open(u"\\\\.\\USBPcap1", os::ControlDeviceAccess::capture);
  std::array<std::uint8_t, 17> filter{};
  // Bit 3 of byte 0 selects address 3.
  filter[0] = 1 << 3;
  ASSERT_TRUE(device->control(os::UsbpcapControl::start_filtering, filter, {}));
  std::vector<std::uint8_t> buffer(65536);
  std::size_t total = 0;
  for (;;) {
    auto count = read(*device, buffer);
    ASSERT_TRUE(count);
    if (*count == 0) break;
    total += *count;
  }
  // One global header and three packets of 16 + 27 header bytes each, plus 2 data bytes for read 2
  // and 1 for read 1: 24 + 129 + 3 = 156.
  EXPECT_EQ(total, 24u + 3 * (16 + 27) + 2 + 1);
}

}  // namespace
}  // namespace wren
