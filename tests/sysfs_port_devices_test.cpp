/*
 * Tests the walk that turns a fake sysfs tree's tty entries into identities and labels, the
 * inventory that gives each identity a lasting COM number through the name database, the registry
 * of virtual pairs that reserves numbers with hold files, and the name database on its own. Each
 * fixture builds a FakeSysfsTree in a fresh TempDir, so every test starts with no ttys, no stored
 * numbers and no pairs. SysfsInventory adds enumeration over the same tree, and
 * SysfsInventoryWithPairs adds pair installation and a held liveness FIFO on top of that.
 */
#include "os/linux/sysfs_port_devices.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "fakes/fake_sysfs_tree.hpp"
#include "os/linux/com_name_db.hpp"
#include "os/linux/posix_files.hpp"
#include "os/linux/virtual_pair_registry.hpp"
#include "support/test_support.hpp"
#include "windows_ports.hpp"

namespace wren {
namespace {

namespace fs = std::filesystem;
using testing::FakeSysfsTree;
using testing::TempDir;

class SysfsWalk : public ::testing::Test {
 protected:
  // A failed walk is recorded as a test failure but still yields an empty list, so the size
  // assertions that follow fail plainly instead of touching an empty expected.
  std::vector<os::SysfsTty> walk() {
    auto ttys = os::walk_sysfs_ttys(tree.roots().sysfs, tree.roots().dev);
    EXPECT_TRUE(ttys) << ttys.error().text;
    return ttys.value_or(std::vector<os::SysfsTty>{});
  }
  // The path under the fake /dev, which is what device_node and the labels carry.
  std::string node(std::string_view tty) const { return (tree.dev() / tty).string(); }

  TempDir dir;
  // Declared after dir, so it is built inside the folder and destroyed before the folder is
  // removed.
  FakeSysfsTree tree{dir.path()};
};

TEST_F(SysfsWalk, SingleFunctionUsbConverterIsNamedBySerialNumber) {
  tree.add_usb_serial("1-2", "0403", "6001", "A50285bI", "FT232R USB UART", "ttyUSB0");
  const auto ttys = walk();
  ASSERT_EQ(ttys.size(), 1u);
  EXPECT_EQ(ttys[0].tty, "ttyUSB0");
  EXPECT_EQ(ttys[0].device_node, node("ttyUSB0"));
  // Vendor and product ids are upper-cased, while the serial keeps its case ("A50285bI"); the
  // label is the product string with the node in parentheses.
  EXPECT_EQ(ttys[0].identity, "USB\\VID_0403&PID_6001\\A50285bI");
  EXPECT_EQ(ttys[0].description, "FT232R USB UART (" + node("ttyUSB0") + ")");
}

TEST_F(SysfsWalk, UnusableSerialNumberGivesWayToTheUsbLocation) {
  // A missing serial, one with a comma, and one with a backslash each give way to the USB location
  // ("1-2.3") in the identity.
  tree.add_usb_serial("1-2.3", "10c4", "ea60", std::nullopt, "CP2102", "ttyUSB0");
  tree.add_usb_serial("1-4", "10c4", "ea60", "00,01", "CP2102", "ttyUSB1");
  tree.add_usb_serial("1-5", "10c4", "ea60", "a\\b", "", "ttyUSB2");
  const auto ttys = walk();
  ASSERT_EQ(ttys.size(), 3u);
  EXPECT_EQ(ttys[0].identity, "USB\\VID_10C4&PID_EA60\\1-2.3");
  EXPECT_EQ(ttys[1].identity, "USB\\VID_10C4&PID_EA60\\1-4");
  EXPECT_EQ(ttys[2].identity, "USB\\VID_10C4&PID_EA60\\1-5");
  EXPECT_EQ(ttys[2].description, node("ttyUSB2"));  // no product string: the node alone
}

// Clones often share a serial number. The device at the first USB location keeps it; every other
// present device of that vendor and product with the same number is named by its location, and
// so is one whose number spells another device's location.
TEST_F(SysfsWalk, SharedSerialNumberNamesOnlyTheFirstDeviceTheOthersGoByLocation) {
  // ttyUSB1 sits at 1-2, the lowest location of the three CH340s sharing "0001", so it keeps the
  // serial even though it is listed second; ttyUSB0 and ttyUSB2 go by "1-3" and "1-4.1".
  tree.add_usb_serial("1-3", "1a86", "7523", "0001", "CH340", "ttyUSB0");
  tree.add_usb_serial("1-2", "1a86", "7523", "0001", "CH340", "ttyUSB1");
  tree.add_usb_serial("1-4.1", "1a86", "7523", "0001", "CH340", "ttyUSB2");
  tree.add_usb_serial("1-5", "0403", "6001", "0001", "FT232R", "ttyUSB3");  // another product: its own
  tree.add_usb_serial("1-6", "1a86", "7523", "1-7", "CH340", "ttyUSB4");    // spells the next one's location
  tree.add_usb_serial("1-7", "1a86", "7523", std::nullopt, "CH340", "ttyUSB5");
  const auto ttys = walk();
  ASSERT_EQ(ttys.size(), 6u);
  EXPECT_EQ(ttys[0].identity, "USB\\VID_1A86&PID_7523\\1-3");
  EXPECT_EQ(ttys[1].identity, "USB\\VID_1A86&PID_7523\\0001");
  EXPECT_EQ(ttys[2].identity, "USB\\VID_1A86&PID_7523\\1-4.1");
  EXPECT_EQ(ttys[3].identity, "USB\\VID_0403&PID_6001\\0001");
  // ttyUSB4's serial "1-7" equals the location that ttyUSB5 uses for lack of a serial, so ttyUSB4
  // goes by its own location "1-6" and the two stay apart.
  EXPECT_EQ(ttys[4].identity, "USB\\VID_1A86&PID_7523\\1-6");
  EXPECT_EQ(ttys[5].identity, "USB\\VID_1A86&PID_7523\\1-7");
}

TEST_F(SysfsWalk, PortsOfOneDeviceShareItsSerialNumberWithoutGivingWay) {
  tree.add_usb_serial("1-6", "0403", "6001", "X1", "Quad", "ttyUSB0");
  // port_number 1 under an interface appends "&1" to its device's identity. The second device at
  // 1-7 gave way to its location, and its extra port follows that base ("1-7&1"), while X1's two
  // ports share "X1" without either counting as a duplicate.
  tree.add_tty("ttyUSB1", tree.add_device("pci0000:00/0000:00:14.0/usb1/1-6/1-6:1.0/ttyUSB1", {{"port_number", "1"}}));
  tree.add_usb_serial("1-7", "0403", "6001", "X1", "Quad", "ttyUSB2");
  tree.add_tty("ttyUSB3", tree.add_device("pci0000:00/0000:00:14.0/usb1/1-7/1-7:1.0/ttyUSB3", {{"port_number", "1"}}));
  std::vector<std::string> identities;
  for (const auto& tty : walk()) identities.push_back(tty.identity);
  EXPECT_EQ(identities, (std::vector<std::string>{"USB\\VID_0403&PID_6001\\X1", "USB\\VID_0403&PID_6001\\X1&1",
                                                   "USB\\VID_0403&PID_6001\\1-7", "USB\\VID_0403&PID_6001\\1-7&1"}));
}

TEST_F(SysfsWalk, InterfaceOfACompositeDeviceCarriesItsInterfaceNumber) {
  const std::string usb = "pci0000:00/0000:00:14.0/usb1/1-3";
  // Class ef, subclass 02, protocol 01 is USB's Interface Association class, so this device is
  // composite; the leading space in " 4" matches how sysfs pads that count.
  tree.add_device(usb, {{"idVendor", "2e8a"}, {"idProduct", "000a"}, {"serial", "E6614C311B7B6A2F"},
                        {"product", "Pico"}, {"bNumInterfaces", " 4"}, {"bDeviceClass", "ef"},
                        {"bDeviceSubClass", "02"}, {"bDeviceProtocol", "01"}, {"bNumConfigurations", "1"}});
  const fs::path acm = tree.add_device(usb + "/1-3:1.2", {{"bInterfaceNumber", "0a"}, {"interface", "Board CDC"}});
  tree.add_tty("ttyACM0", acm);
  const auto ttys = walk();
  ASSERT_EQ(ttys.size(), 1u);
  // Interface number "0a" becomes MI_0A after the product id, and the interface's own string
  // "Board CDC" replaces the product "Pico" in the label.
  EXPECT_EQ(ttys[0].identity, "USB\\VID_2E8A&PID_000A&MI_0A\\E6614C311B7B6A2F&000A");
  EXPECT_EQ(ttys[0].description, "Board CDC (" + node("ttyACM0") + ")");
}

TEST_F(SysfsWalk, CdcDeviceOfItsOwnClassIsOneFunction) {
  const std::string usb = "pci0000:00/0000:00:14.0/usb1/1-1";
  // Device class 02 marks the whole device as communications class, so its two interfaces do not
  // make it composite and the identity carries no MI_ part.
  tree.add_device(usb, {{"idVendor", "2341"}, {"idProduct", "0043"}, {"serial", "75833353035351a0"},
                        {"product", "Arduino Uno"}, {"bNumInterfaces", " 2"}, {"bDeviceClass", "02"},
                        {"bNumConfigurations", "1"}});
  tree.add_tty("ttyACM0", tree.add_device(usb + "/1-1:1.0", {{"bInterfaceNumber", "00"}}));
  const auto ttys = walk();
  ASSERT_EQ(ttys.size(), 1u);
  EXPECT_EQ(ttys[0].identity, "USB\\VID_2341&PID_0043\\75833353035351a0");
  EXPECT_EQ(ttys[0].description, "Arduino Uno (" + node("ttyACM0") + ")");
}

TEST_F(SysfsWalk, SecondPortOfOneInterfaceIsItsOwnDevice) {
  tree.add_usb_serial("1-6", "0403", "6001", "X1", "Quad", "ttyUSB0");
  // A child of the interface carrying port_number 1, so the walk lists it with "&1" after the
  // first port's identity.
  const fs::path second = tree.add_device("pci0000:00/0000:00:14.0/usb1/1-6/1-6:1.0/ttyUSB1", {{"port_number", "1"}});
  tree.add_tty("ttyUSB1", second);
  const auto ttys = walk();
  ASSERT_EQ(ttys.size(), 2u);
  EXPECT_EQ(ttys[0].identity, "USB\\VID_0403&PID_6001\\X1");
  EXPECT_EQ(ttys[1].identity, "USB\\VID_0403&PID_6001\\X1&1");
}

TEST_F(SysfsWalk, UartsThatExistAreListedAndPlaceholdersAndDevicelessTtysAreNot) {
  // Only ttyS0 counts: it has a device and a non-zero type. ttyS1 has type 0, and tty0 and ptmx
  // have no device. A UART's identity is "SERIAL\" plus the tty name, and with no product string
  // its label is the node alone.
  const fs::path uart = tree.add_device("pnp0/00:00/00:00:0/00:00:0.0", {});
  tree.add_tty("ttyS0", uart, {{"type", "4"}, {"port", "0x3F8"}});
  tree.add_tty("ttyS1", tree.add_device("platform/serial8250/serial8250:0/serial8250:0.1", {}),
               {{"type", "0"}, {"port", "0x2F8"}});
  tree.add_tty("tty0", std::nullopt);
  tree.add_tty("ptmx", std::nullopt);
  const auto ttys = walk();
  ASSERT_EQ(ttys.size(), 1u);
  EXPECT_EQ(ttys[0].tty, "ttyS0");
  EXPECT_EQ(ttys[0].identity, "SERIAL\\ttyS0");
  EXPECT_EQ(ttys[0].description, node("ttyS0"));
}

TEST_F(SysfsWalk, NamesComeInNaturalOrder) {
  // Digit runs compare as numbers, so ttyS2 comes before ttyS10, which a plain string sort would
  // reverse.
  for (const char* name : {"ttyS10", "ttyACM0", "ttyS2", "ttyS1"}) {
    tree.add_tty(name, tree.add_device(std::string("platform/uart/") + name, {}), {{"type", "4"}});
  }
  std::vector<std::string> names;
  for (const auto& tty : walk()) names.push_back(tty.tty);
  EXPECT_EQ(names, (std::vector<std::string>{"ttyACM0", "ttyS1", "ttyS2", "ttyS10"}));
}

TEST(SysfsWalkErrors, MissingTtyClassIsAnError) {
  TempDir dir;
  // The tty class folder under the "nothing" root does not exist, which is reported as not_found
  // rather than as an empty list.
  auto ttys = os::walk_sysfs_ttys((dir.path() / "nothing").string(), "/dev");
  ASSERT_FALSE(ttys);
  EXPECT_EQ(ttys.error().kind, os::ErrorKind::not_found);
}

// The device model through the inventory: COM numbers, labels and their stability.
class SysfsInventory : public SysfsWalk {
 protected:
  // Each call is a separate run over the tree's roots, including the name database folder, so
  // numbers stored by an earlier call carry over to the next.
  std::vector<Device> inventory() {
    auto devices = os::make_sysfs_port_devices(tree.roots());
    auto listed = enumerate_com_ports(*devices);
    EXPECT_TRUE(listed) << listed.error();
    return listed.value_or(std::vector<Device>{});
  }
};

TEST_F(SysfsInventory, NumbersAreAssignedLowestFirstInWalkOrderAndLabelsShowTheNode) {
  tree.add_tty("ttyS0", tree.add_device("pnp0/00:00/00:00:0/00:00:0.0", {}), {{"type", "4"}});
  tree.add_usb_serial("1-2", "0403", "6001", "A50285BI", "FT232R USB UART", "ttyUSB0");
  const auto listed = inventory();
  ASSERT_EQ(listed.size(), 2u);
  // In walk order ttyS0 comes before ttyUSB0, so it takes COM1; its label is the node alone
  // because a UART has no product string.
  EXPECT_EQ(listed[0], (Device{"COM1", node("ttyS0"), "SERIAL\\ttyS0"}));
  EXPECT_EQ(listed[1], (Device{"COM2", "FT232R USB UART (" + node("ttyUSB0") + ")", "USB\\VID_0403&PID_6001\\A50285BI"}));
}

TEST_F(SysfsInventory, DeviceKeepsItsNumberAcrossRunsAndReplugsAndNewDevicesTakeFreshOnes) {
  tree.add_usb_serial("1-2", "0403", "6001", "AAA", "One", "ttyUSB0");
  tree.add_usb_serial("1-3", "0403", "6001", "BBB", "Two", "ttyUSB1");
  ASSERT_EQ(inventory().size(), 2u);

  // Unplug the first, plug a new device: the new one must not take the absent device's COM1.
  tree.remove_tty("ttyUSB0");
  tree.add_usb_serial("1-4", "0403", "6001", "CCC", "Three", "ttyUSB0");
  auto listed = inventory();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "COM2");
  EXPECT_EQ(listed[0].identity, "USB\\VID_0403&PID_6001\\BBB");
  EXPECT_EQ(listed[1].name, "COM3");
  EXPECT_EQ(listed[1].identity, "USB\\VID_0403&PID_6001\\CCC");

  // The first device comes back on another port and under another tty name: COM1 again.
  tree.add_usb_serial("1-5", "0403", "6001", "AAA", "One", "ttyUSB2");
  listed = inventory();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].name, "COM1");
  EXPECT_EQ(listed[0].label, "One (" + node("ttyUSB2") + ")");
}

TEST_F(SysfsInventory, TwoConvertersWithOneSerialNumberAreBothListedUnderTheirOwnNumbers) {
  tree.add_usb_serial("1-2", "1a86", "7523", "0001", "CH340", "ttyUSB0");
  tree.add_usb_serial("1-3", "1a86", "7523", "0001", "CH340", "ttyUSB1");
  const auto first = inventory();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], (Device{"COM1", "CH340 (" + node("ttyUSB0") + ")", "USB\\VID_1A86&PID_7523\\0001"}));
  // The second converter's identity falls back to its location "1-3", so the shared serial still
  // yields two numbers, and a repeat walk keeps both.
  EXPECT_EQ(first[1], (Device{"COM2", "CH340 (" + node("ttyUSB1") + ")", "USB\\VID_1A86&PID_7523\\1-3"}));
  EXPECT_EQ(inventory(), first);  // the same numbers on the next walk
}

// Pairs installed in the registry beside the fixture's ports; a pair is present while the test
// holds its liveness FIFO open for reading, as the relay service would.
class SysfsInventoryWithPairs : public SysfsInventory {
 protected:
  // The registry picks the pair's COM names itself; the caller passes no held numbers. A failed
  // add is recorded, and an empty RegisteredPair is returned so the test goes on.
  os::RegisteredPair install_pair(std::uint32_t number) {
    fs::create_directories(tree.roots().system);
    const std::string suffix = std::to_string(number);
    auto pair = os::VirtualPairRegistry(tree.roots().system)
                    .add_pair(number, {}, node("ttyCNCA" + suffix), node("ttyCNCB" + suffix), 0, 0);
    EXPECT_TRUE(pair) << pair.error().text;
    return pair.value_or(os::RegisteredPair{});
  }
  void run_relay(const os::RegisteredPair& pair) {
    const std::string alive = pair.folder + "/" + std::string(os::relay_alive_name);
    if (!fs::exists(alive)) {
      // The FIFO is made only when missing, so calling run_relay a second time reopens the same
      // one.
      ASSERT_EQ(::mkfifo(alive.c_str(), 0622), 0);
    }
    // O_NONBLOCK lets the read-side open return at once, though no writer exists.
    relay_alive_ = os::Fd(::open(alive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(relay_alive_.valid());
  }
  // Closing the read end is what turns the pair into a phantom for the inventory.
  void end_relay() { relay_alive_.reset(-1); }

  static std::vector<std::pair<std::string, std::string>> names(const std::vector<Device>& listed) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& device : listed) out.emplace_back(device.name, device.identity);
    return out;
  }

  os::Fd relay_alive_;
};

TEST_F(SysfsInventoryWithPairs, RealPortsKeepOffThePairsNumbersAndGiveUpOnesAPairTook) {
  tree.add_usb_serial("1-2", "0403", "6001", "AAA", "One", "ttyUSB0");
  tree.add_usb_serial("1-3", "0403", "6001", "BBB", "Two", "ttyUSB1");
  ASSERT_EQ(inventory().size(), 2u);  // COM1 and COM2 stored for the two

  // Another user's pair took the two lowest numbers; this user's ports give them up for good.
  const auto pair = install_pair(0);
  // The registry does not consult this user's name database, so the pair takes COM1 and COM2 even
  // though AAA and BBB have them stored.
  EXPECT_EQ(pair.port_a, "COM1");
  EXPECT_EQ(pair.port_b, "COM2");
  run_relay(pair);
  tree.add_usb_serial("1-4", "0403", "6001", "CCC", "Three", "ttyUSB2");
  using Listed = std::vector<std::pair<std::string, std::string>>;
  // The live pair is listed under its CNCA0 and CNCB0 identities; AAA and BBB move to COM3 and
  // COM4, and the new CCC takes COM5 above them all.
  EXPECT_EQ(names(inventory()), (Listed{{"COM1", "COM0COM\\PORT\\CNCA0"},
                                        {"COM2", "COM0COM\\PORT\\CNCB0"},
                                        {"COM3", "USB\\VID_0403&PID_6001\\AAA"},
                                        {"COM4", "USB\\VID_0403&PID_6001\\BBB"},
                                        {"COM5", "USB\\VID_0403&PID_6001\\CCC"}}));

  // A phantom pair (its relay gone) still holds its numbers.
  end_relay();
  // The phantom pair drops out of the list but still keeps its numbers off the real ports.
  const Listed real{{"COM3", "USB\\VID_0403&PID_6001\\AAA"},
                    {"COM4", "USB\\VID_0403&PID_6001\\BBB"},
                    {"COM5", "USB\\VID_0403&PID_6001\\CCC"}};
  EXPECT_EQ(names(inventory()), real);
  // Once it is removed the ports keep their new numbers.
  ASSERT_TRUE(os::VirtualPairRegistry(tree.roots().system).remove_pair(pair));
  // COM1 and COM2 are free now, yet the ports stay on COM3 to COM5 because the database stored
  // those numbers.
  EXPECT_EQ(names(inventory()), real);
}

TEST_F(SysfsInventoryWithPairs, WithoutADatabaseRealPortsAreNamedForTheRunAndNothingIsStored) {
  tree.add_usb_serial("1-2", "0403", "6001", "AAA", "One", "ttyUSB0");
  tree.add_usb_serial("1-3", "0403", "6001", "BBB", "Two", "ttyUSB1");
  // Pair 3 takes COM1 and COM2, and pair 4 the next two, COM3 and COM4.
  install_pair(3);  // phantom, holding COM1 and COM2
  const auto second = install_pair(4);
  EXPECT_EQ(second.port_a, "COM3");
  EXPECT_EQ(second.port_b, "COM4");
  auto roots = tree.roots();
  // With no database folder, numbers last only for this run and start above every held number,
  // giving COM5 and COM6, and no com-db folder is ever made.
  roots.com_db_folder.reset();
  auto devices = os::make_sysfs_port_devices(roots);
  auto listed = enumerate_com_ports(*devices);
  ASSERT_TRUE(listed) << listed.error();
  using Listed = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(names(*listed), (Listed{{"COM5", "USB\\VID_0403&PID_6001\\AAA"}, {"COM6", "USB\\VID_0403&PID_6001\\BBB"}}));
  EXPECT_FALSE(fs::exists(dir.path() / "com-db"));
}

TEST_F(SysfsInventoryWithPairs, ANewPairTakesTheLowestNumbersNeitherAPairNorTheCallerHolds) {
  fs::create_directories(tree.roots().system);
  const os::VirtualPairRegistry registry(tree.roots().system);
  // The caller holds 1, 2 and 4, so pair 0 gets 3 and 5. Pair 1's caller holds 1 while pair 0
  // holds 3 and 5, leaving 2 and 4; its bus id pads the pair number to four digits. Adding pair 1
  // again is refused with already_exists.
  auto first = registry.add_pair(0, {1, 2, 4}, node("ttyCNCA0"), node("ttyCNCB0"), 0, 0);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->port_a, "COM3");
  EXPECT_EQ(first->port_b, "COM5");
  auto second = registry.add_pair(1, {1}, node("ttyCNCA1"), node("ttyCNCB1"), 0, 0);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->port_a, "COM2");
  EXPECT_EQ(second->port_b, "COM4");
  EXPECT_EQ(second->bus_id, "ROOT\\COM0COM\\0001");
  auto again = registry.add_pair(1, {}, node("ttyCNCA1"), node("ttyCNCB1"), 0, 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, os::ErrorKind::already_exists);
}

// A pair's numbers are held by files beside the registry, so a new pair reads no other pair; a hold
// that a run which died left without its pair holds nothing, and goes when that pair is made.
TEST_F(SysfsInventoryWithPairs, HeldNumbersFollowThePairsThatAreThere) {
  fs::create_directories(tree.roots().system);
  const os::VirtualPairRegistry registry(tree.roots().system);
  // Each hold is an empty file named "COMn@" plus the pair's folder name, in which '#' takes the
  // place of the bus id's backslashes.
  const fs::path held = fs::path(tree.roots().system) / "var/lib/wrenport/held-port-numbers";
  auto first = registry.add_pair(0, {}, node("ttyCNCA0"), node("ttyCNCB0"), 0, 0);
  ASSERT_TRUE(first) << first.error().text;
  fs::create_directories(held);
  // This hold names pair 7's folder, but pair 7 does not exist yet, so pair 8 can still take COM3.
  testing::write_file(held / "COM3@ROOT#COM0COM#0007", "");
  auto second = registry.add_pair(8, {}, node("ttyCNCA8"), node("ttyCNCB8"), 0, 0);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->port_a + " " + second->port_b, "COM3 COM4");
  auto third = registry.add_pair(7, {}, node("ttyCNCA7"), node("ttyCNCB7"), 0, 0);
  ASSERT_TRUE(third) << third.error().text;
  // Making pair 7 removes the old hold file that named its folder, and the pair takes the next
  // free numbers, 5 and 6.
  EXPECT_EQ(third->port_a + " " + third->port_b, "COM5 COM6");
  EXPECT_FALSE(fs::exists(held / "COM3@ROOT#COM0COM#0007"));
  EXPECT_EQ(registry.held_port_numbers(), (std::set<std::uint32_t>{1, 2, 3, 4, 5, 6}));

  // Removing pair 0 frees COM1 and COM2, and pair 1 takes them.
  ASSERT_TRUE(registry.remove_pair(*first));
  EXPECT_EQ(registry.held_port_numbers(), (std::set<std::uint32_t>{3, 4, 5, 6}));
  auto fourth = registry.add_pair(1, {}, node("ttyCNCA1"), node("ttyCNCB1"), 0, 0);
  ASSERT_TRUE(fourth) << fourth.error().text;
  EXPECT_EQ(fourth->port_a + " " + fourth->port_b, "COM1 COM2");

  // Each id leads to its own pair's folder.
  const std::pair<const char*, std::optional<std::uint32_t>> lookups[] = {
      {"ROOT\\COM0COM\\0008", 8},   {"root\\com0com\\0007", 7}, {"COM0COM\\PORT\\CNCB8", 8},
      {"com0com\\port\\cnca1", 1},  {"COM0COM\\PORT\\CNCA08", {}}, {"ROOT\\COM0COM\\8", {}},
      {"ROOT\\COM0COM\\0000", {}},  {"COM0COM\\PORT\\CNCA2", {}},  {"SERIAL\\ttyS0", {}},
  };
  for (const auto& [id, number] : lookups) {
    const auto found = registry.find_by_instance_id(id);
    ASSERT_TRUE(found) << id;
    // The outer result holds errors, and the inner optional is empty when no pair matches.
    EXPECT_EQ(*found ? std::optional((*found)->number) : std::nullopt, number) << id;
  }
}

// A registry as the earlier version wrote it: each pair under the lowest free bus id, whatever its
// number, and no held numbers beside it. Its pairs are found and hold their numbers before the setup
// tool completed it and after, and stay in their folders.
TEST_F(SysfsInventoryWithPairs, AnEarlierRegistryKeepsItsPairsAndTheirNumbers) {
  // The earlier layout: folder 0000 holds pair 7 and folder 0001 holds pair 0, while pair 2 sits
  // in its own folder 0002.
  const fs::path state = fs::path(tree.roots().system) / "var/lib/wrenport";
  const struct {
    const char* folder;
    std::uint32_t number;
    const char* ports;
  } earlier[] = {{"ROOT#COM0COM#0000", 7, "COM1 COM2"}, {"ROOT#COM0COM#0001", 0, "COM3 COM4"},
                 {"ROOT#COM0COM#0002", 2, "COM5 COM6"}};
  for (const auto& pair : earlier) {
    const std::string suffix = std::to_string(pair.number);
    // substr(0, 4) and substr(5) split "COM1 COM2" into the two names; this works because every
    // number here has one digit.
    const std::string ports = pair.ports;
    fs::create_directories(state / "devices" / pair.folder / "properties");
    testing::write_file(state / "devices" / pair.folder / "device",
                        "pair=" + suffix + "\nport-a=" + ports.substr(0, 4) + "\nport-b=" + ports.substr(5) +
                            "\nlink-a=" + node("ttyCNCA" + suffix) + "\nlink-b=" + node("ttyCNCB" + suffix) +
                            "\nowner-uid=0\nowner-gid=0\n");
  }
  const os::VirtualPairRegistry registry(tree.roots().system);
  // Before completion, a bus id leads to the pair in that folder, so 0000 finds pair 7, and 0007,
  // a folder that does not exist, finds nothing.
  const std::pair<const char*, std::optional<std::uint32_t>> lookups[] = {
      {"COM0COM\\PORT\\CNCA7", 7}, {"com0com\\port\\cncb7", 7}, {"COM0COM\\PORT\\CNCA0", 0},
      {"COM0COM\\PORT\\CNCB2", 2}, {"ROOT\\COM0COM\\0000", 7},  {"ROOT\\COM0COM\\0001", 0},
      {"COM0COM\\PORT\\CNCA1", {}}, {"ROOT\\COM0COM\\0007", {}},
  };
  const auto check_earlier_pairs = [&](const char* when) {
    for (const auto& [id, number] : lookups) {
      const auto found = registry.find_by_instance_id(id);
      ASSERT_TRUE(found) << when << " " << id;
      EXPECT_EQ(*found ? std::optional((*found)->number) : std::nullopt, number) << when << " " << id;
    }
    for (const auto& [id, bus] : {std::pair{"COM0COM\\PORT\\CNCB7", "ROOT\\COM0COM\\0000"},
                                  std::pair{"COM0COM\\PORT\\CNCB2", "ROOT\\COM0COM\\0002"}}) {
      // Either a lookup error or no bus id becomes "", so the comparison then fails visibly.
      EXPECT_EQ(registry.bus_id_of(id).value_or(std::nullopt).value_or(""), bus) << when << " " << id;
    }
    EXPECT_EQ(registry.held_port_numbers(), (std::set<std::uint32_t>{1, 2, 3, 4, 5, 6})) << when;
    EXPECT_EQ(registry.pairs().value_or(std::vector<os::RegisteredPair>{}).size(), 3u) << when;
  };
  check_earlier_pairs("before the setup tool ran");

  // Completion writes pair-folders/N only for pairs that sit outside their own folder, marks the
  // index complete and writes a hold file for each pair's two ports.
  ASSERT_TRUE(registry.complete_index());
  EXPECT_EQ(testing::read_file(state / "pair-folders/7"), "ROOT#COM0COM#0000");
  EXPECT_EQ(testing::read_file(state / "pair-folders/0"), "ROOT#COM0COM#0001");
  EXPECT_FALSE(fs::exists(state / "pair-folders/2"));  // in its own folder
  EXPECT_TRUE(fs::exists(state / "pair-folders/complete"));
  for (const char* hold : {"COM1@ROOT#COM0COM#0000", "COM2@ROOT#COM0COM#0000", "COM3@ROOT#COM0COM#0001",
                           "COM4@ROOT#COM0COM#0001", "COM5@ROOT#COM0COM#0002", "COM6@ROOT#COM0COM#0002"}) {
    EXPECT_TRUE(fs::exists(state / "held-port-numbers" / hold)) << hold;
  }
  // A completed registry is read as it is; completing it again changes nothing.
  fs::remove(state / "held-port-numbers/COM6@ROOT#COM0COM#0002");
  EXPECT_EQ(registry.held_port_numbers(), (std::set<std::uint32_t>{1, 2, 3, 4, 5}));
  ASSERT_TRUE(registry.complete_index());
  EXPECT_FALSE(fs::exists(state / "held-port-numbers/COM6@ROOT#COM0COM#0002"));
  testing::write_file(state / "held-port-numbers/COM6@ROOT#COM0COM#0002", "");
  check_earlier_pairs("once completed");

  // Pair 1's own folder holds pair 0: the new pair goes to the lowest free one, and its entry names it.
  auto added = registry.add_pair(1, {}, node("ttyCNCA1"), node("ttyCNCB1"), 0, 0);
  ASSERT_TRUE(added) << added.error().text;
  EXPECT_EQ(added->bus_id, "ROOT\\COM0COM\\0003");
  EXPECT_EQ(added->port_a + " " + added->port_b, "COM7 COM8");
  EXPECT_EQ(testing::read_file(state / "pair-folders/1"), "ROOT#COM0COM#0003");
  // Pairs 0 and 7 exist in other pairs' folders and pair 1 through its index entry, so each is
  // refused with already_exists.
  for (const std::uint32_t number : {0u, 7u, 1u}) {
    auto again = registry.add_pair(number, {}, node("ttyCNCAx"), node("ttyCNCBx"), 0, 0);
    ASSERT_FALSE(again) << number;
    EXPECT_EQ(again.error().kind, os::ErrorKind::already_exists) << number;
  }
  const auto first = registry.find_by_instance_id("COM0COM\\PORT\\CNCB1");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->bus_id, "ROOT\\COM0COM\\0003");

  // An earlier pair is deleted as any other: its numbers and its entry go with it.
  const auto seven = registry.find_by_instance_id("COM0COM\\PORT\\CNCA7");
  ASSERT_TRUE(seven && *seven);
  ASSERT_TRUE(registry.remove_pair(**seven));
  const auto gone = registry.find_by_instance_id("COM0COM\\PORT\\CNCA7");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_FALSE(fs::exists(state / "pair-folders/7"));
  EXPECT_EQ(registry.held_port_numbers(), (std::set<std::uint32_t>{3, 4, 5, 6, 7, 8}));
  // Folder 0004 is free, so pair 4 lives there with no index entry and takes the freed COM1 and
  // COM2.
  auto own = registry.add_pair(4, {}, node("ttyCNCA4"), node("ttyCNCB4"), 0, 0);
  ASSERT_TRUE(own) << own.error().text;
  EXPECT_EQ(own->bus_id, "ROOT\\COM0COM\\0004");
  EXPECT_EQ(own->port_a + " " + own->port_b, "COM1 COM2");
  EXPECT_FALSE(fs::exists(state / "pair-folders/4"));
  // Pair 7 comes back in its own folder, which no pair holds now; the earlier ones stay where they are.
  auto back = registry.add_pair(7, {}, node("ttyCNCA7"), node("ttyCNCB7"), 0, 0);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->bus_id, "ROOT\\COM0COM\\0007");
  const auto zero = registry.find_by_instance_id("COM0COM\\PORT\\CNCA0");
  ASSERT_TRUE(zero && *zero);
  EXPECT_EQ((*zero)->bus_id, "ROOT\\COM0COM\\0001");
}

// Four threads each assign 25 identities with their own database object; 100 distinct numbers
// running from 1 to 100 show no duplicates and no gaps, and the nested folder is made on first
// use.
TEST(ComNameDb, ConcurrentAssignersNeverShareANumber) {
  TempDir dir;
  const std::string folder = (dir.path() / "nested" / "db").string();
  constexpr int threads = 4;
  constexpr int per_thread = 25;
  std::vector<std::vector<std::uint32_t>> results(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      os::ComNameDb db(folder);  // its own lock descriptor, as another process would have
      for (int i = 0; i < per_thread; ++i) {
        const std::string identity = "ID\\" + std::to_string(t) + "\\" + std::to_string(i);
        auto numbers = db.assign_numbers(std::span(&identity, 1));
        ASSERT_TRUE(numbers) << numbers.error().text;
        results[static_cast<std::size_t>(t)].push_back(numbers->front());
      }
    });
  }
  for (auto& worker : workers) worker.join();
  std::set<std::uint32_t> all;
  for (const auto& numbers : results) all.insert(numbers.begin(), numbers.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint32_t>(threads * per_thread));
}

TEST(ComNameDb, NumbersSurviveAndUnreadableLinesAreDropped) {
  TempDir dir;
  // Lines are "number TAB identity". The line with no tab, number 0, the empty line and "7x" are
  // dropped. KEPT keeps 2, the new identities take 1 and 3, and the file is rewritten in number
  // order.
  testing::write_file(dir.path() / "com-names", "2\tUSB\\KEPT\nnot a line\n0\tZERO\n\n7x\tBAD\n");
  os::ComNameDb db(dir.path().string());
  const std::vector<std::string> identities{"NEW\\A", "USB\\KEPT", "NEW\\B"};
  auto numbers = db.assign_numbers(identities);
  ASSERT_TRUE(numbers) << numbers.error().text;
  EXPECT_EQ(*numbers, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(testing::read_file(dir.path() / "com-names"), "1\tNEW\\A\n2\tUSB\\KEPT\n3\tNEW\\B\n");
}

// A damaged or edited file may give one number to two identities; two ports with one name would
// both vanish from the list. The first line keeps the number, the other identity gets a new one.
TEST(ComNameDb, NumberClaimedTwiceBelongsToItsFirstLine) {
  TempDir dir;
  testing::write_file(dir.path() / "com-names", "4\tUSB\\FIRST\n4\tUSB\\SECOND\n");
  os::ComNameDb db(dir.path().string());
  const std::vector<std::string> identities{"USB\\SECOND", "USB\\FIRST"};
  auto numbers = db.assign_numbers(identities);
  ASSERT_TRUE(numbers) << numbers.error().text;
  // SECOND loses 4 to FIRST's earlier line and takes the lowest free number, 1; results follow the
  // order of the identities passed in.
  EXPECT_EQ(*numbers, (std::vector<std::uint32_t>{1, 4}));
}

TEST(ComNameDb, UnwritableFolderIsAnError) {
  TempDir dir;
  testing::write_file(dir.path() / "file", "");
  // The folder's parent is a regular file, so creating it fails and the call reports ENOTDIR.
  auto numbers = os::ComNameDb((dir.path() / "file" / "db").string()).assign_numbers(std::vector<std::string>{"X"});
  ASSERT_FALSE(numbers);
  EXPECT_EQ(numbers.error().code, ENOTDIR);
}

TEST(ComNameDb, RootWorkingInAUsersDatabaseLeavesItTheUsers) {
  // Run as root inside a folder owned by uid and gid 65534, every folder and file the database
  // makes, its lock file included, must take that owner instead of root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  const auto user_folder = dir.path() / "home";
  std::filesystem::create_directories(user_folder);
  ASSERT_EQ(::chown(user_folder.c_str(), 65534, 65534), 0);
  const auto db_folder = user_folder / ".local/state/wrenport";
  auto numbers = os::ComNameDb(db_folder.string()).assign_numbers(std::vector<std::string>{"COM0COM\\PORT\\CNCA0"});
  ASSERT_TRUE(numbers) << numbers.error().text;
  for (const auto& path : {user_folder / ".local", user_folder / ".local/state", db_folder, db_folder / "com-names",
                           db_folder / "com-names.lock"}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_uid, 65534u) << path;
    EXPECT_EQ(info.st_gid, 65534u) << path;
  }
}

}  // namespace
}  // namespace wren
