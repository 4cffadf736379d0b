/*
 * Resolves a Windows-style USB instance identity against a fake sysfs tree built in a temporary
 * directory, and checks the UsbTarget it yields. The identity has an enumerator, VID and PID, an
 * optional MI_ interface number and an instance part; the target holds the root hub path, driver
 * key, port, bulk OUT and IN endpoints and device address. The fixture adds root hub 1 and reads
 * the tree through the sysfs-backed os::UsbDeviceTree. It wraps that reader in WatchedUsbDevices,
 * which records each identity it is asked to locate and can fail or hook hub requests and property
 * reads. Tests build devices, hubs, ttys and raw configuration descriptors, then compare the
 * resolved target or the exact error text; the last test calls find_cdc_bulk_endpoints directly.
 */
#include "capture/usb_target.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_sysfs_tree.hpp"
#include "fakes/fake_usb_sysfs.hpp"
#include "fakes/watched_usb_devices.hpp"
#include "os/linux/sysfs_usb_devices.hpp"
#include "support/test_support.hpp"

namespace wren {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::ConfigurationDescriptor;
using testing::FakeSysfsTree;
using testing::FakeUsbSysfs;
using testing::TempDir;
using testing::UsbDeviceFixture;
using testing::WatchedUsbDevices;

// The error texts for a device the resolver will not capture and for one that changed; failing
// cases below compare against these whole strings.
const std::string unusable(usb_target_unusable_text);
const std::string changed(usb_target_changed_text);

struct Expected {
  std::string hub;            // location of the hub the target opens
  std::string root_hub_path;  // location of the root hub
  // Formed as location, '#', devnum in every case below, e.g. "1-2#5" for devnum 5 at 1-2.
  std::string driver_key;
  // The last number in the device's location: "1-3.1.4" gives 4.
  std::uint32_t port;
  std::uint8_t bulk_out;
  std::uint8_t bulk_in;
  // The devnum the fixture gave the device.
  std::uint8_t address;
};

class ResolveUsbTarget : public ::testing::Test {
 protected:
  // Every location in these tests starts with "1-", so each needs this root hub of bus 1 to hang
  // from.
  ResolveUsbTarget() { usb.add_root_hub(1); }

  // A device fixture with one tty: ACM on interface `tty_interface`.
  void add_acm(const UsbDeviceFixture& fixture, std::uint8_t tty_interface = 0, const std::string& tty = "ttyACM0") {
    usb.add_device(fixture);
    usb.add_acm_tty(fixture.location, tty_interface, tty);
  }

  // Uses the fixture's own watcher; the race test builds a fresh one per case so its hooks do not
  // carry over.
  std::expected<UsbTarget, std::string> resolve(std::string_view identity) { return resolve_usb_target(watched, identity); }

  // ASSERT_TRUE returns only from this helper on failure, so the calling test goes on; a resolved
  // target must also count as present straight away.
  void expect_target(std::string_view identity, const Expected& expected) {
    auto target = resolve(identity);
    ASSERT_TRUE(target) << identity << ": " << target.error();
    // root_hub_path is an absolute path inside the fake tree, so the expected location is first
    // turned into its folder.
    EXPECT_EQ(target->root_hub_path, usb.folder(expected.root_hub_path).string());
    EXPECT_EQ(target->driver_key, expected.driver_key);
    EXPECT_EQ(target->port, expected.port);
    EXPECT_EQ(target->bulk_out, expected.bulk_out);
    EXPECT_EQ(target->bulk_in, expected.bulk_in);
    EXPECT_EQ(target->address, expected.address);
    EXPECT_TRUE(usb_target_still_present(*target));
  }

  // Members are built in declaration order and each uses the one before: the temp dir, the tree
  // rooted in it, the USB builder over the tree, the sysfs reader over the tree's roots, and the
  // watcher over the reader.
  TempDir dir;
  // canonical() resolves symlinks in the temporary path, giving the tree an absolute root in its
  // final form.
  FakeSysfsTree tree{fs::canonical(dir.path())};
  FakeUsbSysfs usb{tree};
  std::unique_ptr<os::UsbDeviceTree> sysfs = os::make_sysfs_usb_device_tree(tree.roots().sysfs, tree.roots().dev);
  WatchedUsbDevices watched{*sysfs};
};

TEST_F(ResolveUsbTarget, SingleFunctionCdcDeviceOnARootPort) {
  add_acm(FakeUsbSysfs::cdc_acm("1-2", 5, false));
  // No MI_ part, so the whole device is the function: port 2 comes from "1-2", endpoints 0x04 OUT
  // and 0x83 IN, address 5.
  expect_target("USB\\VID_2341&PID_0043\\7533", {"usb1", "usb1", "1-2#5", 2, 0x04, 0x83, 5});
}

TEST_F(ResolveUsbTarget, FtdiStyleConverterHasNoCdcDataInterface) {
  usb.add_device(FakeUsbSysfs::ftdi_style("1-2", 5));
  usb.add_usb_serial_tty("1-2", "ttyUSB0");
  // The ttyUSB converter has no CDC union or data interface, so there is no bulk pair to choose
  // and the device is refused.
  EXPECT_EQ(resolve("USB\\VID_0403&PID_6001\\A1B2C3"), std::unexpected(unusable));
}

TEST_F(ResolveUsbTarget, InterfaceIdentityResolvesThroughItsDevice) {
  add_acm(FakeUsbSysfs::cdc_acm("1-4", 9, true));
  // Lower case and an "&0000" instance suffix are accepted; MI_00 selects control interface 0.
  const std::string identity = "usb\\vid_2341&pid_0043&mi_00\\7533&0000";
  expect_target(identity, {"usb1", "usb1", "1-4#9", 4, 0x04, 0x83, 9});
  // Exactly one identity reached the device tree.
  ASSERT_EQ(watched.located().size(), 1u);
  EXPECT_EQ(watched.located()[0], std::u16string(identity.begin(), identity.end()));  // unchanged
}

TEST_F(ResolveUsbTarget, CompositeWithTwoCdcFunctions) {
  auto fixture = FakeUsbSysfs::cdc_acm("1-2", 5, true);
  fixture.interfaces = 4;
  // Four interfaces forming two ACM functions: control 0 with data endpoints 0x02/0x81, control 2
  // with 0x04/0x83.
  fixture.configurations = {ConfigurationDescriptor().acm_function(0, 0x02, 0x81).acm_function(2, 0x04, 0x83).bytes()};
  add_acm(fixture, 0, "ttyACM0");
  usb.add_acm_tty("1-2", 2, "ttyACM1");
  // MI_00 and MI_02 pick the function whose control interface has that number; both share the
  // device's address, port and driver key.
  expect_target("USB\\VID_2341&PID_0043&MI_00\\7533&0000", {"usb1", "usb1", "1-2#5", 2, 0x02, 0x81, 5});
  expect_target("USB\\VID_2341&PID_0043&MI_02\\7533&0002", {"usb1", "usb1", "1-2#5", 2, 0x04, 0x83, 5});

  // The same functions under a device class that makes the device one port: two unions, no choice.
  auto single = fixture;
  single.location = "1-3";
  single.device_class = 0x02;
  single.device_subclass = 0;
  single.device_protocol = 0;
  // A distinct serial keeps this identity from matching the composite at 1-2.
  single.serial = "9999";
  add_acm(single, 0, "ttyACM2");
  EXPECT_EQ(resolve("USB\\VID_2341&PID_0043\\9999"), std::unexpected(unusable));
}

TEST_F(ResolveUsbTarget, DeviceBehindTwoHubs) {
  usb.add_hub("1-3", 2);
  usb.add_hub("1-3.1", 3);
  add_acm(FakeUsbSysfs::cdc_acm("1-3.1.4", 6, false));
  // The parent hub is 1-3.1, but root_hub_path still names usb1, and the port is the device's own
  // number on its parent, 4.
  expect_target("USB\\VID_2341&PID_0043\\7533", {"1-3.1", "usb1", "1-3.1.4#6", 4, 0x04, 0x83, 6});
}

TEST_F(ResolveUsbTarget, RootHubTooFarUpGivesWayToTheEighthAncestor) {
  std::string location = "1-1";
  usb.add_hub(location, 2);
  std::vector<std::string> hubs{location};
  // Builds a chain of nine hubs, 1-1 then 1-1.1 and so on to eight ".1" suffixes, at devnums 2 to
  // 10; the loop stops once hubs holds nine locations.
  for (unsigned devnum = 3; hubs.size() < 9; ++devnum) {
    location += ".1";
    usb.add_hub(location, devnum);
    hubs.push_back(location);
  }
  // The device sits on port 2 of the deepest hub.
  add_acm(FakeUsbSysfs::cdc_acm(location + ".2", 20, false));
  // The parent hub is the ninth hub; its eighth ancestor is the first, one below the root hub.
  expect_target("USB\\VID_2341&PID_0043\\7533", {hubs.back(), hubs.front(), location + ".2#20", 2, 0x04, 0x83, 20});
}

TEST_F(ResolveUsbTarget, DevicesTheCaptureCannotUse) {
  struct Case {
    const char* name;
    std::function<void(UsbDeviceFixture&)> change;
  };
  // Each case changes one thing in an otherwise good single-function ACM device, and every case
  // must be refused with the unusable text.
  const std::vector<Case> cases{
      {"two configurations",
       [](UsbDeviceFixture& fixture) { fixture.configurations.push_back(ConfigurationDescriptor(2).acm_function(0, 0x02, 0x81).bytes()); }},
      {"not configured", [](UsbDeviceFixture& fixture) { fixture.active_configuration.reset(); }},
      {"another active configuration value", [](UsbDeviceFixture& fixture) { fixture.active_configuration = 2; }},
      {"a hub", [](UsbDeviceFixture& fixture) { fixture.device_class = 0x09; }},
      {"address 0", [](UsbDeviceFixture& fixture) { fixture.devnum = 0; }},
      {"address 128", [](UsbDeviceFixture& fixture) { fixture.devnum = 128; }},
      {"wTotalLength too large",
       [](UsbDeviceFixture& fixture) { fixture.configurations = {ConfigurationDescriptor().acm_function(0, 0x04, 0x83).total_length(200).bytes()}; }},
      {"a descriptor of length 1",
       [](UsbDeviceFixture& fixture) { fixture.configurations = {ConfigurationDescriptor().acm_function(0, 0x04, 0x83).raw({1, 5}).bytes()}; }},
      {"a descriptor of length 0",
       [](UsbDeviceFixture& fixture) { fixture.configurations = {ConfigurationDescriptor().raw({0, 5}).acm_function(0, 0x04, 0x83).bytes()}; }},
      {"the last descriptor past the end",
       [](UsbDeviceFixture& fixture) { fixture.configurations = {ConfigurationDescriptor().acm_function(0, 0x04, 0x83).raw({9, 4, 3}).bytes()}; }},
      {"three bulk endpoints",
       [](UsbDeviceFixture& fixture) { fixture.configurations = {ConfigurationDescriptor().acm_function(0, 0x04, 0x83).endpoint(0x85).bytes()}; }},
      {"two bulk IN endpoints",
       [](UsbDeviceFixture& fixture) { fixture.configurations = {ConfigurationDescriptor().acm_function(0, 0x84, 0x83).bytes()}; }},
      {"bulk endpoints only in alternate setting 1",
       [](UsbDeviceFixture& fixture) {
         // Interface 1 has no endpoints in alternate setting 0; the bulk pair appears only under
         // setting 1.
         fixture.configurations = {ConfigurationDescriptor()
                                    .interface(0, 0, 0x02)
                                    .cdc_union(0, 1)
                                    .interface(1, 0, 0x0A)
                                    .interface(1, 1, 0x0A)
                                    .endpoint(0x04)
                                    .endpoint(0x83)
                                    .bytes()};
       }},
      {"a union naming two data interfaces",
       [](UsbDeviceFixture& fixture) {
         // The raw bytes are a CDC union whose control interface 0 lists two subordinate
         // interfaces, 1 and 2.
         fixture.configurations = {ConfigurationDescriptor()
                                    .interface(0, 0, 0x02)
                                    .raw({6, 0x24, 6, 0, 1, 2})
                                    .interface(1, 0, 0x0A)
                                    .endpoint(0x04)
                                    .endpoint(0x83)
                                    .bytes()};
       }},
  };
  // Locations cycle through 1-1 to 1-4: 1 % 4 + 1 = 2 and on to 4 % 4 + 1 = 1, reusing a port once
  // its previous device is removed.
  unsigned bus_port = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fixture = FakeUsbSysfs::cdc_acm("1-" + std::to_string(bus_port), 5, false);
    // Each case gets its own serial so the identity below matches only this device.
    fixture.serial = "S" + std::to_string(bus_port);
    c.change(fixture);
    add_acm(fixture, 0, "ttyACM" + std::to_string(bus_port));
    EXPECT_EQ(resolve("USB\\VID_2341&PID_0043\\" + *fixture.serial), std::unexpected(unusable));
    // The device and its tty are removed so the next case, which may reuse this port, starts from
    // an empty bus.
    usb.remove_device(fixture.location);
    tree.remove_tty("ttyACM" + std::to_string(bus_port));
    bus_port = bus_port % 4 + 1;
  }
}

TEST_F(ResolveUsbTarget, IdentitiesOfOtherFormsNeverReachTheDeviceTree) {
  for (const char* identity :
       {"FTDIBUS\\VID_0403+PID_6001+A1\\0000", "COM0COM\\PORT\\CNCA0", "USB\\PID_0043", "USB\\VID", "USBX\\VID_1234",
        "US\\VID_1234", "", "USB\\VID_1234&PID_5678&MI_100\\x", "USB\\VID_1234&PID_5678&MI_ZZ\\x",
        "USB\\VID_1234&PID_5678&MI_-1\\x", "USB\\VID_1234&PID_5678&MI_\\x", "USB\\VID_1234&PID_5678&MI_+\\x"}) {
    // Each of these is rejected by its form alone: another enumerator, a missing VID or PID, an
    // empty string, or an MI_ value that is too long, not hex, signed or empty.
    EXPECT_EQ(resolve(identity), std::unexpected(unusable)) << identity;
  }
  // None of the first group was passed to the device tree.
  EXPECT_TRUE(watched.located().empty());
  // These three pass the form check and are looked up, but no device matches, so each is still
  // refused.
  for (const char* identity : {"USB\\VID_1234&PID_5678&MI_+02\\x", "USB\\VID_1234&PID_5678&MI_0002&MI_03\\x", "USB\\VID_1"}) {
    EXPECT_EQ(resolve(identity), std::unexpected(unusable)) << identity;  // not present
  }
  // Only the second group's three identities reached the tree.
  EXPECT_EQ(watched.located().size(), 3u);
}

TEST_F(ResolveUsbTarget, HubThatCannotBeOpened) {
  add_acm(FakeUsbSysfs::cdc_acm("1-2", 5, false));
  // Every hub open now fails with EACCES, and the resolver passes that error's text on after its
  // own prefix.
  watched.fail_hub_open(os::error_from_errno(EACCES));
  EXPECT_EQ(resolve("USB\\VID_2341&PID_0043\\7533"),
            std::unexpected("Could not query the Windows USB hub. " + os::error_from_errno(EACCES).text));
}

TEST_F(ResolveUsbTarget, DeviceUnpluggedOrReplacedBetweenSteps) {
  // Unplugging removes the device at 1-2; replugging keeps it but moves it to devnum 6, which also
  // changes its driver key.
  const auto unplug = [](FakeUsbSysfs& usb) { usb.remove_device("1-2"); };
  const auto replug = [](FakeUsbSysfs& usb) { usb.set_devnum("1-2", 6); };
  struct Case {
    const char* name;
    std::function<void(WatchedUsbDevices&, FakeUsbSysfs&)> watch;
    std::string text;
  };
  // Each case fires a change right after one step of resolution, and the expected error shows how
  // far the resolver had got: changed after the driver-key read, unusable once the key was
  // checked, an ENODEV descriptor read after the connection was read, and the during-setup text
  // once descriptors were read.
  const std::vector<Case> cases{
      {"plugged in again after its driver key was read",
       [&](WatchedUsbDevices& devices, FakeUsbSysfs& usb) {
         devices.after_property_read(os::DeviceRegistryProperty::driver, [&] { replug(usb); });
       },
       changed},
      {"unplugged after its driver key was read",
       [&](WatchedUsbDevices& devices, FakeUsbSysfs& usb) {
         devices.after_property_read(os::DeviceRegistryProperty::driver, [&] { unplug(usb); });
       },
       changed},
      {"unplugged after the driver key check",
       [&](WatchedUsbDevices& devices, FakeUsbSysfs& usb) {
         devices.after_hub_request(os::HubRequest::connection_driver_key_name, 1, [&] { unplug(usb); });
       },
       unusable},
      {"unplugged after the connection was read",
       [&](WatchedUsbDevices& devices, FakeUsbSysfs& usb) {
         devices.after_hub_request(os::HubRequest::connection_information_ex, 1, [&] { unplug(usb); });
       },
       "Could not read the USB configuration descriptors. " + os::error_from_errno(ENODEV).text},
      {"plugged in again after the descriptors were read",
       [&](WatchedUsbDevices& devices, FakeUsbSysfs& usb) {
         devices.after_hub_request(os::HubRequest::descriptor_from_connection, 1, [&] { replug(usb); });
       },
       std::string(usb_target_changed_during_setup_text)},
      {"unplugged after the descriptors were read",
       [&](WatchedUsbDevices& devices, FakeUsbSysfs& usb) {
         devices.after_hub_request(os::HubRequest::descriptor_from_connection, 1, [&] { unplug(usb); });
       },
       std::string(usb_target_changed_during_setup_text)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly added device at 1-2 with devnum 5, whatever the previous
    // case left.
    usb.remove_device("1-2");
    tree.remove_tty("ttyACM0");
    add_acm(FakeUsbSysfs::cdc_acm("1-2", 5, false));
    // A new watcher per case over the same reader, so only this case's hook is installed.
    WatchedUsbDevices devices(*sysfs);
    c.watch(devices, usb);
    EXPECT_EQ(resolve_usb_target(devices, "USB\\VID_2341&PID_0043\\7533"), std::unexpected(c.text));
  }
}

TEST_F(ResolveUsbTarget, PresenceFollowsTheDeviceOnThePort) {
  add_acm(FakeUsbSysfs::cdc_acm("1-2", 5, false));
  auto target = resolve("USB\\VID_2341&PID_0043\\7533");
  ASSERT_TRUE(target);
  EXPECT_TRUE(usb_target_still_present(*target));
  usb.set_devnum("1-2", 6);  // plugged in again: a new address and driver key
  EXPECT_FALSE(usb_target_still_present(*target));
  // Presence follows the address on the port, so moving back to devnum 5 makes the same target
  // present again.
  usb.set_devnum("1-2", 5);
  EXPECT_TRUE(usb_target_still_present(*target));
  // With the port empty the target is gone.
  usb.remove_device("1-2");
  EXPECT_FALSE(usb_target_still_present(*target));
}

TEST(FindCdcBulkEndpoints, UnionsChooseTheDataInterface) {
  const auto two = ConfigurationDescriptor().acm_function(0, 0x02, 0x81).acm_function(2, 0x04, 0x83).bytes();
  // The first 9 bytes are the configuration descriptor's own header; the function takes only what
  // follows.
  const std::span<const std::uint8_t> body = std::span(two).subspan(9);
  using Pair = std::pair<std::uint8_t, std::uint8_t>;
  // With no interface number the body must hold a single function; two make the choice ambiguous.
  EXPECT_EQ(find_cdc_bulk_endpoints(body, std::nullopt), std::nullopt);
  EXPECT_EQ(find_cdc_bulk_endpoints(body, 0), Pair(0x02, 0x81));
  EXPECT_EQ(find_cdc_bulk_endpoints(body, 2), Pair(0x04, 0x83));
  // Interface 1 is a data interface, not a control interface named by a union, so it selects
  // nothing.
  EXPECT_EQ(find_cdc_bulk_endpoints(body, 1), std::nullopt);
  EXPECT_EQ(find_cdc_bulk_endpoints({}, std::nullopt), std::nullopt);

  // Endpoints listed before the union, IN first, still count.
  const auto early = ConfigurationDescriptor().interface(1, 0, 0x0A).endpoint(0x85).endpoint(0x06).interface(0, 0, 0x02).cdc_union(0, 1).bytes();
  // The pair comes back as OUT then IN, 0x06 and 0x85, though IN was listed first.
  EXPECT_EQ(find_cdc_bulk_endpoints(std::span(early).subspan(9), std::nullopt), Pair(0x06, 0x85));
  // A union whose control interface is not the one it sits in is ignored.
  const auto stray = ConfigurationDescriptor().interface(0, 0, 0x02).cdc_union(3, 1).interface(1, 0, 0x0A).endpoint(0x06).endpoint(0x85).bytes();
  EXPECT_EQ(find_cdc_bulk_endpoints(std::span(stray).subspan(9), std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace wren
