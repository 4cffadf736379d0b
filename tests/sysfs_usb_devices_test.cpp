/*
 * Tests the sysfs-backed USB device tree against a fake sysfs tree holding one bus with an ACM
 * device on root port 2, a hub on root port 3, and a serial converter on port 4 of that hub. Node
 * keys are device folders, found from text identities or climbed through parents. Each node
 * answers identity, hub-interface and registry-property queries through caller buffers with strict
 * size rules. Hub handles opened from a folder answer port requests in fixed binary layouts:
 * connection information, driver key and descriptors. Most tests build their expectations from the
 * same fixture calls, so a fixture change moves the expected strings with it.
 */
#include "os/linux/sysfs_usb_devices.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "fakes/fake_sysfs_tree.hpp"
#include "fakes/fake_usb_sysfs.hpp"
#include "support/test_support.hpp"

namespace wren {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::ConfigurationDescriptor;
using testing::FakeSysfsTree;
using testing::FakeUsbSysfs;
using testing::TempDir;

// Widens each byte to one char16_t with no UTF-8 handling, so only ASCII identities and paths
// survive the trip.
std::u16string wide(std::string_view text) { return std::u16string(text.begin(), text.end()); }

// Bus 1 with a CDC ACM device (device class 02) on root port 2, a hub on root port 3 and an FTDI
// converter on port 4 of that hub.
class UsbTree : public ::testing::Test {
 protected:
  // Root hub first, because every later device hangs off a folder under usb1; each tty is added
  // after the device whose interface it belongs to.
  UsbTree() {
    usb.add_root_hub(1);
    usb.add_device(FakeUsbSysfs::cdc_acm("1-2", 5, false));
    usb.add_acm_tty("1-2", 0, "ttyACM0");
    usb.add_hub("1-3", 6);
    usb.add_device(FakeUsbSysfs::ftdi_style("1-3.4", 7));
    usb.add_usb_serial_tty("1-3.4", "ttyUSB0");
  }

  // Records a failure but still returns a default node, so one bad lookup does not stop the
  // remaining checks in a test.
  os::DeviceNode locate(std::string_view id) {
    auto node = devices->locate_node(wide(id));
    EXPECT_TRUE(node) << id;
    return node.value_or(os::DeviceNode{});
  }
  // The buffer starts zeroed, so a 255-character id with no NUL written still ends in a terminator
  // when the string is built from it.
  std::u16string id_of(const os::DeviceNode& node) {
    std::array<char16_t, 256> buffer{};
    EXPECT_TRUE(devices->device_id(node, buffer));
    return std::u16string(buffer.data());
  }
  // Device keys and hub interface paths are these fixture folders as strings, so tests compare
  // against them rather than spelling out paths.
  std::string node_of(std::string_view location) { return usb.folder(location).string(); }

  // Hubs are opened by folder path, not by identity; this is the same path hub_interface_list
  // reports for a hub.
  std::unique_ptr<os::UsbHub> open_hub(std::string_view location) {
    auto hub = devices->open_hub(wide(node_of(location)));
    EXPECT_TRUE(hub);
    return hub ? std::move(*hub) : nullptr;
  }

  TempDir dir;
  // Members initialize in declaration order: the temp folder, then the tree inside it, then the
  // fake USB layout on that tree, and last the device tree reading its roots. The path is
  // canonical, so node_of's strings can be compared with the keys the device tree returns.
  FakeSysfsTree tree{fs::canonical(dir.path())};
  FakeUsbSysfs usb{tree};
  std::unique_ptr<os::UsbDeviceTree> devices = os::make_sysfs_usb_device_tree(tree.roots().sysfs, tree.roots().dev);
};

TEST_F(UsbTree, PortIdentitiesLocateTheirDevicesAndIdsClimbToTheTop) {
  const auto acm = locate("usb\\vid_2341&pid_0043\\7533");  // letter case ignored
  // A node's key is the device's sysfs folder, here the fixture folder for location 1-2.
  EXPECT_EQ(acm.key, node_of("1-2"));
  // Lookup ignores case, but device_id returns the identity in its upper-case form.
  EXPECT_EQ(id_of(acm), u"USB\\VID_2341&PID_0043\\7533");

  const auto ftdi = locate("USB\\VID_0403&PID_6001\\A1B2C3");
  EXPECT_EQ(ftdi.key, node_of("1-3.4"));

  std::vector<std::u16string> ids;
  for (auto node = devices->parent(ftdi); node; node = devices->parent(*node)) ids.push_back(id_of(*node));
  const std::vector<std::u16string> expected{u"SYSFS\\pci0000:00/0000:00:14.0/usb1/1-3",
                                             u"USB\\ROOT_HUB\\pci0000:00/0000:00:14.0/usb1",
                                             u"SYSFS\\pci0000:00/0000:00:14.0", u"SYSFS\\pci0000:00"};
  EXPECT_EQ(ids, expected);
  // Every id that parent reports must work as a locate_node key again.
  for (const auto& id : ids) EXPECT_TRUE(devices->locate_node(id)) << std::string(id.begin(), id.end());
}

TEST_F(UsbTree, UnknownMissingAndEscapingIdsAreNotFound) {
  // The cases are an unknown serial, a port with no device, paths using .. to leave the devices
  // root, a ROOT_HUB id naming a folder that is not a root hub, an empty id, and a bare prefix
  // with no path.
  for (const char* id : {"USB\\VID_0403&PID_6001\\OTHER", "SYSFS\\pci0000:00/0000:00:14.0/usb1/1-9",
                         "SYSFS\\..", "SYSFS\\pci0000:00/../../..", "USB\\ROOT_HUB\\pci0000:00", "", "SYSFS\\"}) {
    EXPECT_FALSE(devices->locate_node(wide(id))) << id;
  }
  const auto ftdi = locate("USB\\VID_0403&PID_6001\\A1B2C3");
  // A node taken before removal goes stale: parent and device_id fail instead of answering from
  // the old folder.
  usb.remove_device("1-3.4");
  EXPECT_FALSE(devices->parent(ftdi));
  std::array<char16_t, 256> buffer{};
  EXPECT_FALSE(devices->device_id(ftdi, buffer));
}

TEST_F(UsbTree, DeviceIdFillsTheBufferByTheRule) {
  const auto acm = locate("USB\\VID_2341&PID_0043\\7533");
  const std::u16string id = u"USB\\VID_2341&PID_0043\\7533";
  // Prefilled with 'x' so the check shows device_id writes exactly id.size() characters and adds
  // no NUL when the buffer has no room for one.
  std::vector<char16_t> exact(id.size(), u'x');
  ASSERT_TRUE(devices->device_id(acm, exact));
  EXPECT_EQ(std::u16string(exact.begin(), exact.end()), id);  // no room for the NUL
  // One character short fails outright rather than truncating.
  std::vector<char16_t> short_buffer(id.size() - 1);
  EXPECT_FALSE(devices->device_id(acm, short_buffer));
}

TEST_F(UsbTree, OnlyHubsHaveAHubInterface) {
  struct Case {
    std::string id;
    std::u16string list;
  };
  // Hubs list their interface path followed by two NULs, a double-terminated list with one entry.
  // Non-hubs, including PCI folders, list nothing, which is a single NUL.
  const std::vector<Case> cases{
      {"USB\\ROOT_HUB\\pci0000:00/0000:00:14.0/usb1", wide(node_of("usb1")) + u'\0' + u'\0'},
      {"SYSFS\\pci0000:00/0000:00:14.0/usb1/1-3", wide(node_of("1-3")) + u'\0' + u'\0'},
      {"USB\\VID_2341&PID_0043\\7533", std::u16string(1, u'\0')},
      {"SYSFS\\pci0000:00/0000:00:14.0", std::u16string(1, u'\0')},
  };
  for (const auto& c : cases) {
    std::vector<char16_t> buffer(1024, u'x');
    ASSERT_TRUE(devices->hub_interface_list(wide(c.id), buffer)) << c.id;
    EXPECT_EQ(std::u16string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(c.list.size())), c.list) << c.id;
  }
  // Four characters cannot hold the hub's folder path plus terminators, so the call fails.
  std::vector<char16_t> small(4);
  EXPECT_FALSE(devices->hub_interface_list(u"SYSFS\\pci0000:00/0000:00:14.0/usb1/1-3", small));
}

TEST_F(UsbTree, AddressIsThePortOnTheParentAndTheDriverKeyFollowsTheDeviceNumber) {
  // The address property is four bytes, low byte first. Any other length counts as no address.
  const auto read_u32 = [&](const os::DeviceNode& node) -> std::optional<std::uint32_t> {
    std::array<std::uint8_t, 4> buffer{};
    auto length = devices->registry_property(node, os::DeviceRegistryProperty::address, buffer);
    if (!length || *length != 4) return std::nullopt;
    return buffer[0] | buffer[1] << 8 | buffer[2] << 16 | static_cast<std::uint32_t>(buffer[3]) << 24;
  };
  // The driver key comes back as little-endian UTF-16 including its terminating NUL. The byte
  // length is walked in pairs.
  const auto read_key = [&](const os::DeviceNode& node) -> std::optional<std::u16string> {
    std::array<std::uint8_t, 1024> buffer{};
    auto length = devices->registry_property(node, os::DeviceRegistryProperty::driver, buffer);
    if (!length) return std::nullopt;
    std::u16string key;
    for (std::size_t i = 0; i + 1 < *length; i += 2) key += static_cast<char16_t>(buffer[i] | buffer[i + 1] << 8);
    return key;
  };
  const auto ftdi = locate("USB\\VID_0403&PID_6001\\A1B2C3");
  // Address is the port number on the parent: 1-3.4 gives 4, 1-2 gives 2 and 1-3 gives 3. A root
  // hub has no parent port, so it has no address.
  EXPECT_EQ(read_u32(ftdi), 4u);
  EXPECT_EQ(read_u32(locate("USB\\VID_2341&PID_0043\\7533")), 2u);
  EXPECT_EQ(read_u32(locate("SYSFS\\pci0000:00/0000:00:14.0/usb1/1-3")), 3u);
  EXPECT_EQ(read_u32(locate("USB\\ROOT_HUB\\pci0000:00/0000:00:14.0/usb1")), std::nullopt);

  // The key is the location, '#', then the current device number: devnum 7 gives "1-3.4#7".
  // Changing the devnum changes the key, so it is read fresh on each call.
  EXPECT_EQ(read_key(ftdi), std::u16string(u"1-3.4#7") + u'\0');
  usb.set_devnum("1-3.4", 9);
  EXPECT_EQ(read_key(ftdi), std::u16string(u"1-3.4#9") + u'\0');
  // A PCI folder has no device number, so it has no driver key.
  EXPECT_EQ(read_key(locate("SYSFS\\pci0000:00")), std::nullopt);

  // Eight bytes hold only four UTF-16 units, fewer than "1-3.4#7" plus NUL, so the call fails.
  std::array<std::uint8_t, 8> small{};
  EXPECT_FALSE(devices->registry_property(ftdi, os::DeviceRegistryProperty::driver, small));
}

// Port requests carry the port number in the first bytes of the buffer. Only the low byte is set
// here, and the ports used all fit in it.
std::vector<std::uint8_t> port_request(std::uint32_t port, std::size_t size) {
  std::vector<std::uint8_t> buffer(size);
  buffer[0] = static_cast<std::uint8_t>(port);
  return buffer;
}

TEST_F(UsbTree, ConnectionInformationDescribesTheDeviceOnThePort) {
  auto hub = open_hub("1-3");
  ASSERT_TRUE(hub);
  // A 387-byte buffer is ample. The answer is 35 bytes: port at 0, the 18-byte device descriptor
  // at 4 to 21, configuration at 22, speed at 23, hub flag at 24, address at 25 to 26, and
  // connection status starting at 31.
  auto buffer = port_request(4, 387);
  auto length = hub->request(os::HubRequest::connection_information_ex, buffer);
  ASSERT_TRUE(length);
  EXPECT_EQ(*length, 35u);
  const Bytes descriptor(buffer.begin() + 4, buffer.begin() + 22);
  // Standard device descriptor layout. Vendor and product ids are stored low byte first: 0x0403
  // becomes 0x03, 0x04.
  const Bytes expected_descriptor{18, 1, 0, 2, 0, 0, 0, 64, 0x03, 0x04, 0x01, 0x60, 0, 1, 1, 2, 3, 1};
  EXPECT_EQ(descriptor, expected_descriptor);
  EXPECT_EQ(buffer[22], 1);  // configuration value
  EXPECT_EQ(buffer[23], 1);  // full speed
  EXPECT_EQ(buffer[24], 0);  // not a hub
  // The address is the device number the fixture gave 1-3.4, which is 7.
  EXPECT_EQ(buffer[25] | buffer[26] << 8, 7);
  EXPECT_EQ(buffer[31], 1);  // connected

  // From the root hub, port 3 holds the hub: the hub flag is 1 and the address is 6, the number
  // add_hub gave it.
  auto root = open_hub("usb1");
  ASSERT_TRUE(root);
  auto hub_port = port_request(3, 387);
  ASSERT_TRUE(root->request(os::HubRequest::connection_information_ex, hub_port));
  EXPECT_EQ(hub_port[24], 1);
  EXPECT_EQ(hub_port[25], 6);

  // The status byte is preset to 0xEE so the check proves the request writes zero for an empty
  // port, and not just that it leaves the byte alone.
  auto empty = port_request(1, 387);
  empty[31] = 0xEE;
  ASSERT_TRUE(hub->request(os::HubRequest::connection_information_ex, empty));
  EXPECT_EQ(empty[31], 0);  // nothing on the port
  EXPECT_EQ(empty[25], 0);

  // Ports count from 1, and 5 lies beyond the hub's ports, so both requests fail.
  for (std::uint32_t port : {0u, 5u}) {
    auto beyond = port_request(port, 387);
    EXPECT_FALSE(hub->request(os::HubRequest::connection_information_ex, beyond)) << port;
  }
  // 34 bytes is one short of the 35-byte answer, so the request fails rather than writing a
  // partial answer.
  auto short_buffer = port_request(4, 34);
  EXPECT_FALSE(hub->request(os::HubRequest::connection_information_ex, short_buffer));
}

TEST_F(UsbTree, UnconfiguredDeviceReportsConfigurationZero) {
  // Clearing the active configuration makes the fixture device unconfigured. It is still reported
  // connected, but with configuration value 0.
  auto fixture = FakeUsbSysfs::cdc_acm("1-3.2", 8, false);
  fixture.active_configuration.reset();
  usb.add_device(fixture);
  auto hub = open_hub("1-3");
  auto buffer = port_request(2, 387);
  ASSERT_TRUE(hub->request(os::HubRequest::connection_information_ex, buffer));
  EXPECT_EQ(buffer[22], 0);
  EXPECT_EQ(buffer[31], 1);
}

TEST_F(UsbTree, PortDriverKeyMatchesTheRegistryAndFitsOrSaysHowLong) {
  auto hub = open_hub("1-3");
  // The answer is an 8-byte header, with the total length at offset 4, followed by the key as
  // UTF-16 plus NUL. For "1-3.4#7" that is 8 + 2 × 8 = 24, matching the registry's driver key.
  auto buffer = port_request(4, 1024);
  auto length = hub->request(os::HubRequest::connection_driver_key_name, buffer);
  ASSERT_TRUE(length);
  const std::u16string key = u"1-3.4#7";
  ASSERT_EQ(*length, 8 + 2 * (key.size() + 1));
  EXPECT_EQ(buffer[4], *length);
  for (std::size_t i = 0; i < key.size(); ++i) EXPECT_EQ(buffer[8 + 2 * i], key[i]);

  // A 12-byte buffer cannot take the 24 bytes. The call returns 10, the header plus one empty
  // UTF-16 NUL, while offset 4 still carries the full 24 so a caller can retry with room.
  auto small = port_request(4, 12);
  ASSERT_EQ(hub->request(os::HubRequest::connection_driver_key_name, small), 10u);
  EXPECT_EQ(small[4], *length);
  EXPECT_EQ(small[8], 0);

  // An empty port has no driver key, so the request fails.
  auto empty = port_request(1, 1024);
  EXPECT_FALSE(hub->request(os::HubRequest::connection_driver_key_name, empty));
}

// Layout of a descriptor request: port at 0, descriptor index at 6, type at 7, and requested
// length at 10 to 11, low byte first. Descriptor bytes are returned after the 12-byte header, and
// the buffer has room for the largest 16-bit length.
std::vector<std::uint8_t> descriptor_request(std::uint32_t port, std::uint8_t type, std::uint8_t index,
                                             std::uint16_t length) {
  auto buffer = port_request(port, 12 + 65535);
  buffer[6] = index;
  buffer[7] = type;
  buffer[10] = static_cast<std::uint8_t>(length);
  buffer[11] = static_cast<std::uint8_t>(length >> 8);
  return buffer;
}

TEST_F(UsbTree, ConfigurationDescriptorIsTheOneAskedForCutToTheLengthAsked) {
  auto fixture = FakeUsbSysfs::cdc_acm("1-3.1", 9, false);
  const Bytes first = ConfigurationDescriptor(1).acm_function(0, 0x02, 0x81).bytes();
  const Bytes second = ConfigurationDescriptor(2).interface(0, 0, 0xFF).endpoint(0x05).bytes();
  fixture.configurations = {first, second};
  usb.add_device(fixture);
  auto hub = open_hub("1-3");

  struct Case {
    std::uint8_t type;
    std::uint8_t index;
    std::uint16_t length;
    std::optional<Bytes> answer;
  };
  // Type 2 is the configuration descriptor and the index picks which of the two configurations. A
  // length of 9 cuts the answer to nine bytes, index 2 is past the end, and type 1 (device) is not
  // served by this request.
  const std::vector<Case> cases{
      {2, 0, 0xFFFF, first},
      {2, 1, 0xFFFF, second},
      {2, 0, 9, Bytes(first.begin(), first.begin() + 9)},
      {2, 2, 0xFFFF, std::nullopt},
      {1, 0, 0xFFFF, std::nullopt},
  };
  for (const auto& c : cases) {
    auto buffer = descriptor_request(1, c.type, c.index, c.length);
    auto length = hub->request(os::HubRequest::descriptor_from_connection, buffer);
    ASSERT_EQ(length.has_value(), c.answer.has_value()) << int(c.type) << " " << int(c.index);
    if (!c.answer) continue;
    ASSERT_EQ(*length, 12 + c.answer->size());
    EXPECT_EQ(Bytes(buffer.begin() + 12, buffer.begin() + static_cast<std::ptrdiff_t>(*length)), *c.answer);
  }
}

TEST_F(UsbTree, DescriptorsThatCannotBeSteppedThroughStayWithTheirConfiguration) {
  auto fixture = FakeUsbSysfs::cdc_acm("1-3.1", 9, false);
  // The raw descriptor has a length byte of 0, so a walk through the descriptors cannot step past
  // it. The whole configuration comes back unchanged rather than cut at that point.
  const Bytes broken = ConfigurationDescriptor(1).interface(0, 0, 0x0A).raw({0, 5, 1}).endpoint(0x81).bytes();
  fixture.configurations = {broken};
  usb.add_device(fixture);
  auto hub = open_hub("1-3");
  auto buffer = descriptor_request(1, 2, 0, 0xFFFF);
  auto length = hub->request(os::HubRequest::descriptor_from_connection, buffer);
  ASSERT_TRUE(length);
  EXPECT_EQ(Bytes(buffer.begin() + 12, buffer.begin() + static_cast<std::ptrdiff_t>(*length)), broken);
}

TEST_F(UsbTree, RequestsFailOnceTheHubHasGone) {
  // The hub handle outlives the hub's folder: its requests then fail, and so does opening the same
  // path again.
  auto hub = open_hub("1-3");
  usb.remove_device("1-3");
  auto buffer = port_request(4, 387);
  EXPECT_FALSE(hub->request(os::HubRequest::connection_information_ex, buffer));
  EXPECT_FALSE(devices->open_hub(wide(node_of("1-3"))));
}

TEST_F(UsbTree, RootHubInterfacePathIsTheRootHubsFolder) {
  // Bus numbers map to the usbN folder under the sysfs root. The fixture has no bus 2, so that
  // lookup gives nothing.
  EXPECT_EQ(os::root_hub_interface_path(tree.roots().sysfs, 1), node_of("usb1"));
  EXPECT_FALSE(os::root_hub_interface_path(tree.roots().sysfs, 2));
}

}  // namespace
}  // namespace wren
