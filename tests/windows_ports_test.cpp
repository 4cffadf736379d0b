/*
 * Tests the Windows COM port inventory against scripted fake device walks. Each test scripts one
 * walk on FakePortDevices: an optional error opening the set, the devices, and an optional error
 * ending the walk. It then calls enumerate_com_ports and checks the Device list, the error text,
 * or the calls the fakes counted. Parameterised suites cover which names are listed, their order
 * and how labels are chosen. Plain tests cover identity, error paths, a fresh walk per call, and
 * the helpers port_number_is_less and retain_unique_port_names.
 */
#include "windows_ports.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_port_devices.hpp"

namespace wren {
namespace {

using testing::FakePortDevice;
using testing::FakePortDevices;
using testing::FakeWalk;
using testing::fake_com_port;

// Builds a readable fake port with the given name, an identity that defaults to an ACPI one, and a
// fixed third text for fake_com_port.
FakePortDevice port(std::u16string name, std::u16string identity = u"ACPI\\PNP0501\\0") {
  return fake_com_port(std::move(name), std::move(identity), u"Communications Port");
}

// Keeps the list order, so expectations check the order as well as the names.
std::vector<std::string> names_of(const std::vector<Device>& devices) {
  std::vector<std::string> names;
  for (const auto& device : devices) names.push_back(device.name);
  return names;
}

// One scripted walk with its expected result; the title becomes the test's name through the
// suite's name generator.
struct ListCase {
  const char* title;
  std::vector<FakePortDevice> devices;
  std::vector<std::string> names;  // the expected list, in order
};

class ListedNames : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListedNames, WalkGivesTheseNamesInThisOrder) {
  FakePortDevices devices;
  devices.script_walk(FakeWalk{std::nullopt, GetParam().devices, std::nullopt});
  auto listed = enumerate_com_ports(devices);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(names_of(*listed), GetParam().names);
  // The device set must be destroyed once, and every key opened must be closed, whatever the
  // devices were.
  EXPECT_EQ(devices.calls().sets_destroyed, 1);
  EXPECT_EQ(devices.calls().keys_opened, devices.calls().keys_closed);
}

const std::u16string long_digits(60, u'7');  // "COM" + 60 digits = 63 units, the longest that fits

// A name seen twice drops every device carrying it, compared after upper-casing, so "COM3" and
// "com3" are one name. Names failing the COM-number check (e.g. "COM0", "com07"), unreadable keys
// and missing or 64-unit names are skipped and count towards no duplicate. An absent, empty or
// 256-unit identity still counts. Numbers up to 4294967294 sort by value; larger ones keep walk
// order after them.
INSTANTIATE_TEST_SUITE_P(
    Inventory, ListedNames,
    ::testing::Values(
        ListCase{"empty_machine", {}, {}},
        ListCase{"lower_case_name_is_upper_cased", {port(u"com12")}, {"COM12"}},
        ListCase{"names_that_are_not_com_ports",
                 {port(u"COM0"), port(u"COM007"), port(u"COM"), port(u"COM1a"), port(u"LPT1"), port(u"COM5 "),
                  port(u"COM+5"), port(u"C0M5"), port(u"COM\x0665")},
                 {}},
        ListCase{"skipped_names_count_towards_no_duplicate",
                 {port(u"COM0"), port(u"COM0"), port(u"COM7 "), port(u"COM7"), port(u"com07")},
                 {"COM7"}},
        ListCase{"two_devices_of_one_name_both_vanish", {port(u"COM3"), port(u"COM4"), port(u"COM3")}, {"COM4"}},
        ListCase{"a_name_written_in_two_cases_is_one_name", {port(u"COM3"), port(u"com3")}, {}},
        ListCase{"a_device_without_identity_still_makes_a_duplicate",
                 {port(u"COM3"), FakePortDevice{true, u"COM3", std::nullopt, u"x", std::nullopt}},
                 {}},
        ListCase{"an_empty_identity_still_makes_a_duplicate",
                 {FakePortDevice{true, u"COM3", u"", u"x", std::nullopt}, port(u"COM3")},
                 {}},
        ListCase{"an_unreadable_key_makes_no_duplicate",
                 {port(u"COM3"), FakePortDevice{false, u"COM3", u"ID", u"x", std::nullopt}},
                 {"COM3"}},
        ListCase{"a_missing_port_name_makes_no_duplicate",
                 {port(u"COM3"), FakePortDevice{true, std::nullopt, u"ID", u"x", std::nullopt}},
                 {"COM3"}},
        ListCase{"ordered_by_port_number", {port(u"COM2"), port(u"COM10"), port(u"COM1")}, {"COM1", "COM2", "COM10"}},
        ListCase{"numbers_beyond_32_bits_come_last_in_walk_order",
                 {port(u"COM99999999999"), port(u"COM4294967295"), port(u"COM5"), port(u"COM4294967296"),
                  port(u"COM4294967294")},
                 {"COM5", "COM4294967294", "COM99999999999", "COM4294967295", "COM4294967296"}},
        ListCase{"port_name_of_63_units_fits", {port(u"COM" + long_digits)}, {"COM" + std::string(60, '7')}},
        ListCase{"port_name_of_64_units_does_not_fit_and_is_not_counted",
                 {port(u"COM" + long_digits + u"7"), port(u"COM" + long_digits + u"7"), port(u"COM1")},
                 {"COM1"}},
        ListCase{"identity_of_256_units_is_skipped_but_counted",
                 {port(u"COM3", std::u16string(256, u'A')), port(u"COM3"), port(u"COM4", std::u16string(255, u'A'))},
                 {"COM4"}}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.title); });

// One device and the label expected for it.
struct LabelCase {
  const char* title;
  FakePortDevice device;
  std::string label;
};

class Labels : public ::testing::TestWithParam<LabelCase> {};

TEST_P(Labels, LabelOfTheOneDevice) {
  FakePortDevices devices;
  devices.script_walk(FakeWalk{std::nullopt, {GetParam().device}, std::nullopt});
  auto listed = enumerate_com_ports(devices);
  ASSERT_TRUE(listed) << listed.error();
  // Exactly one device is expected, so the label check can index the first entry.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].label, GetParam().label);
}

// A readable device with a fixed USB identity, named COM12 unless told otherwise, so only the
// friendly name and description vary.
FakePortDevice labelled(std::optional<std::u16string> friendly, std::optional<std::u16string> description,
                        std::u16string name = u"COM12") {
  return FakePortDevice{true, std::move(name), u"USB\\VID_0403&PID_6001\\A1", std::move(friendly), std::move(description)};
}

// A friendly name is used unless it is absent, empty or 1024 units long; then the description is
// used, and with neither the label is "Serial port". Only one final " (COMn)" is removed, with its
// blank, upper-case COM and the device's own upper-cased name. Text stops at its first NUL, and
// unpaired surrogates become replacement characters.
INSTANTIATE_TEST_SUITE_P(
    Inventory, Labels,
    ::testing::Values(
        LabelCase{"suffix_removed", labelled(u"USB Serial Port (COM12)", std::nullopt), "USB Serial Port"},
        LabelCase{"suffix_of_lower_case_port_name_removed", labelled(u"USB Serial Port (COM12)", std::nullopt, u"com12"),
                  "USB Serial Port"},
        LabelCase{"lower_case_suffix_kept", labelled(u"USB Serial Port (com12)", std::nullopt), "USB Serial Port (com12)"},
        LabelCase{"only_the_last_of_two_suffixes_removed", labelled(u"Port (COM12) (COM12)", std::nullopt), "Port (COM12)"},
        LabelCase{"suffix_of_another_port_kept", labelled(u"Port (COM1)", std::nullopt), "Port (COM1)"},
        LabelCase{"suffix_without_blank_kept", labelled(u"Port(COM12)", std::nullopt), "Port(COM12)"},
        LabelCase{"nothing_else_trimmed", labelled(u"  Port  ", std::nullopt), "  Port  "},
        LabelCase{"description_when_no_friendly_name", labelled(std::nullopt, u"Communications Port (COM12)"),
                  "Communications Port"},
        LabelCase{"description_when_friendly_name_empty", labelled(u"", u"Communications Port"), "Communications Port"},
        LabelCase{"neither_gives_serial_port", labelled(std::nullopt, std::nullopt), "Serial port"},
        LabelCase{"friendly_name_of_1023_units_fits", labelled(std::u16string(1023, u'x'), u"d"), std::string(1023, 'x')},
        LabelCase{"friendly_name_of_1024_units_counts_as_absent", labelled(std::u16string(1024, u'x'), u"d"), "d"},
        LabelCase{"text_cut_at_its_first_nul", labelled(std::u16string(u"Port\0hidden", 11), std::nullopt), "Port"},
        LabelCase{"surrogate_pair_becomes_one_character", labelled(u"Port \xD83D\xDE00", std::nullopt), "Port \xF0\x9F\x98\x80"},
        LabelCase{"unpaired_surrogates_become_replacement_characters",
                  labelled(std::u16string(u"a\xD800" u"b\xDC00"), std::nullopt), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        LabelCase{"non_ascii_kept", labelled(u"Gerät (COM12)", std::nullopt), "Ger\xC3\xA4t"}),
    [](const ::testing::TestParamInfo<LabelCase>& info) { return std::string(info.param.title); });

// The identity's mixed case is kept, while the label loses its " (COM7)" suffix.
TEST(Inventory, DeviceRecordKeepsIdentityExactlyAsRead) {
  FakePortDevices devices;
  devices.script_walk(FakeWalk{std::nullopt,
                               {fake_com_port(u"COM7", u"USB\\VID_2341&PID_0043\\75833353035351a0B1c2", u"Arduino Uno (COM7)")},
                               std::nullopt});
  auto listed = enumerate_com_ports(devices);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  // Device equality covers name, label and identity together.
  EXPECT_EQ((*listed)[0], (Device{"COM7", "Arduino Uno", "USB\\VID_2341&PID_0043\\75833353035351a0B1c2"}));
}

TEST(Inventory, FriendlyNameFoundMeansDescriptionIsNotRead) {
  FakePortDevices devices;
  devices.script_walk(FakeWalk{std::nullopt, {labelled(u"A", u"B"), labelled(std::nullopt, u"B", u"COM2")}, std::nullopt});
  ASSERT_TRUE(enumerate_com_ports(devices));
  // Three reads: the first device's friendly name alone, then the second device's absent friendly
  // name and its description.
  EXPECT_EQ(devices.calls().property_reads, 3);
}

TEST(Inventory, SetThatCannotBeOpenedIsAnError) {
  FakePortDevices devices;
  // EACCES when opening the set must surface as the fixed prefix followed by the OS error text.
  devices.script_walk(FakeWalk{os::error_from_errno(EACCES), {}, std::nullopt});
  auto listed = enumerate_com_ports(devices);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "Windows could not list serial ports. " + os::error_from_errno(EACCES).text);
}

TEST(Inventory, EnumerationFailureDropsWhatWasCollected) {
  FakePortDevices devices;
  devices.script_walk(FakeWalk{std::nullopt, {port(u"COM1"), port(u"COM2")}, os::error_from_errno(EIO)});
  auto listed = enumerate_com_ports(devices);
  ASSERT_FALSE(listed);
  // A failure ending the walk discards COM1 and COM2, already collected, instead of returning a
  // partial list.
  EXPECT_EQ(listed.error(), "Could not read the Windows serial port inventory. Input/output error (os error 5)");
  // The set is still destroyed once on this failure path.
  EXPECT_EQ(devices.calls().sets_destroyed, 1);
}

TEST(Inventory, EveryCallWalksAfresh) {
  FakePortDevices devices;
  // Two walks are scripted and used one per call, so a second call must not reuse the first
  // result.
  devices.script_walk(FakeWalk{std::nullopt, {port(u"COM1")}, std::nullopt});
  devices.script_walk(FakeWalk{std::nullopt, {port(u"COM2")}, std::nullopt});
  EXPECT_EQ(names_of(enumerate_com_ports(devices).value()), std::vector<std::string>{"COM1"});
  EXPECT_EQ(names_of(enumerate_com_ports(devices).value()), std::vector<std::string>{"COM2"});
}

TEST(PortOrder, KeyIsTheNumberSaturatedAt32Bits) {
  // Only the name matters to the ordering, so label and identity are left empty.
  const auto less = [](const char* a, const char* b) {
    return port_number_is_less(Device{a, "", ""}, Device{b, "", ""});
  };
  EXPECT_TRUE(less("COM2", "COM10"));
  EXPECT_FALSE(less("COM10", "COM2"));
  // 4294967295 and 4294967296 both saturate to the same 32-bit key, so neither is less.
  EXPECT_FALSE(less("COM4294967295", "COM4294967296"));
  EXPECT_FALSE(less("COM4294967296", "COM4294967295"));
  // A number past 64 bits also saturates, and still sorts after 4294967294.
  EXPECT_TRUE(less("COM4294967294", "COM18446744073709551616"));
}

TEST(RetainUniquePortNames, RemovesEveryDeviceOfARepeatedName) {
  std::vector<Device> list{{"COM1", "a", "1"}, {"COM2", "b", "2"}, {"COM3", "c", "3"}};
  // Only the name counted twice is removed; the others stay in their order.
  retain_unique_port_names(list, PortNameCounts{{"COM1", 1}, {"COM2", 2}, {"COM3", 1}});
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"COM1", "COM3"}));
}

}  // namespace
}  // namespace wren
