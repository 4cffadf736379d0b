// The virtual-pair rules against a scripted configuration manager: which pairs count as owned, which
// pair number a creation takes, and what each exit code of the provisioning run answers. The
// provisioning run is a real process: a stand-in for the companion that records its command line
// and ends with a chosen exit code (started directly, so these tests need root).

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_config_manager.hpp"
#include "fakes/fake_port_devices.hpp"
#include "fakes/scripted_programs.hpp"
#include "os/driver_store.hpp"
#include "os/linux/sysfs_port_devices.hpp"
#include "os/utf8.hpp"
#include "support/test_support.hpp"
#include "virtual_ports.hpp"

namespace wren {
namespace {

namespace fs = std::filesystem;
using testing::FakeConfigManager;
using testing::FakeDeviceFiles;
using testing::FakePortDevices;
using testing::FakeProperty;

// The ownership mark written on a pair's bus in these cases; a mark of exactly these 16 bytes
// under property type 0x1003 is what makes a pair owned.
const std::vector<std::uint8_t> token_bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// The ownership text expected back for a mark of token_bytes. The same text is handed to
// delete_owned_pair and must reappear on the companion's removal command line.
const std::string token_text = "00112233445566778899aabbccddeeff";

// Builds the device-list entries for pair `number`: endpoint A named COM(10+2n) with identity
// CNCA<n>, then endpoint B named COM(11+2n) with identity CNCB<n> unless with_peer is false. For n
// = 4 that gives COM18 and COM19, the names the busy-port walk further down scripts by hand.
std::vector<Device> pair_devices(unsigned number, bool with_peer = true) {
  const std::string n = std::to_string(number);
  std::vector<Device> list{{"COM" + std::to_string(10 + 2 * number), "a", "COM0COM\\PORT\\CNCA" + n}};
  if (with_peer) list.push_back({"COM" + std::to_string(11 + 2 * number), "b", "COM0COM\\PORT\\CNCB" + n});
  return list;
}

// One ownership scenario: the mark on the bus (nullopt for none), whether the peer is listed,
// whether both endpoints share a parent, the bus id, and whether the pair must be reported.
// `listed` defaults to false, so only cases that spell out true expect a pair back.
struct OwnershipCase {
  const char* name;
  std::optional<FakeProperty> property;
  bool with_peer = true;
  bool one_parent = true;
  const char* bus = "ROOT\\COM0COM\\0000";
  bool listed = false;
};

TEST(CollectOwnedPairs, OnlyPairsWhoseBusCarriesTheMark) {
  // Taken together, a pair counts only when its bus holds a type 0x1003 property of exactly 16
  // bytes, both endpoints are listed under one parent, and that parent's id names com0com in any
  // letter case. A 15- or 17-byte mark, type 0x1001, a missing peer, split parents or another
  // driver's bus all yield nothing.
  const OwnershipCase cases[] = {
      {"marked", FakeProperty{0x1003, token_bytes}, true, true, "ROOT\\COM0COM\\0000", true},
      {"bus id in lower case", FakeProperty{0x1003, token_bytes}, true, true, "root\\com0com\\0007", true},
      {"no mark", std::nullopt},
      {"another type", FakeProperty{0x1001, token_bytes}},
      {"15 bytes", FakeProperty{0x1003, std::vector<std::uint8_t>(token_bytes.begin(), token_bytes.end() - 1)}},
      {"17 bytes", FakeProperty{0x1003, [] {
                                  auto longer = token_bytes;
                                  longer.push_back(0);
                                  return longer;
                                }()}},
      {"peer not listed", FakeProperty{0x1003, token_bytes}, false},
      {"endpoints under two parents", FakeProperty{0x1003, token_bytes}, true, false},
      {"parent of another driver", FakeProperty{0x1003, token_bytes}, true, true, "ROOT\\OTHER\\0000"},
  };
  // A fresh configuration manager per case keeps marks, parents and failures of one case out of
  // the next.
  for (const auto& c : cases) {
    FakeConfigManager config;
    config.add_pair(3, c.bus);
    // Only the B endpoint is moved, so the two endpoints hang under different buses while the bus
    // of A keeps the mark.
    if (!c.one_parent) config.nodes["COM0COM\\PORT\\CNCB3"].parent = "ROOT\\COM0COM\\0001";
    if (c.property) config.properties[c.bus] = *c.property;
    // A real USB port heads the list and must be skipped; it also puts the pair's endpoints at
    // indices 1 and 2, which the checks below rely on.
    std::vector<Device> list{{"COM1", "real", "USB\\VID_0403&PID_6001\\A1"}};
    for (auto& device : pair_devices(3, c.with_peer)) list.push_back(device);
    const auto owned = collect_owned_pairs(config, list);
    if (!c.listed) {
      EXPECT_TRUE(owned.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(owned.size(), 1u) << c.name;
    // Endpoint A is reported as the simulator and endpoint B as its peer.
    EXPECT_EQ(owned[0].simulator, list[1]) << c.name;
    EXPECT_EQ(owned[0].peer, list[2]) << c.name;
    EXPECT_EQ(owned[0].ownership, token_text) << c.name;
  }
}

TEST(CollectOwnedPairs, PhantomEndpointsHaveNoBus) {
  FakeConfigManager config;
  // The third argument false adds pair 0 with endpoints that are not present. read_virtual_pair
  // still returns the pair, but its ownership stays empty even though the bus carries a valid
  // mark.
  config.add_pair(0, "ROOT\\COM0COM\\0000", false);
  config.properties["ROOT\\COM0COM\\0000"] = FakeProperty{0x1003, token_bytes};
  const auto pair = read_virtual_pair(config, pair_devices(0), 0);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->ownership, std::nullopt);
}

// A complete installation in a temporary system root, with a companion that records its command
// line and exits with the code in the file "exit-code".
class ProvisioningRuns : public ::testing::Test {
 protected:
  // Lays out a system root under dir/system: the com0com tool and setup.dll, two driver packages
  // each linked from the inf folder as oem_<name>, and the companion script. WRENPORT_SYSTEM_ROOT
  // is set before make_system_driver_store is called. A non-root user skips every test of this
  // fixture.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the companion is started directly only as root";
    const fs::path root = dir_.path() / "system";
    put(root / "opt/com0com/setupc", "tool");
    put(root / "opt/com0com/setup.dll", "marker");
    for (const char* package : {"com0com.inf", "comport.inf"}) {
      put(root / "var/lib/wrenport/driver-store" / package, "[Version]\n");
      fs::create_directories(root / "var/lib/wrenport/inf");
      fs::create_symlink(root / "var/lib/wrenport/driver-store" / package,
                         root / "var/lib/wrenport/inf" / (std::string("oem_") + package));
    }
    // The script echoes its arguments, space-joined, into bin/arguments and exits with the number
    // in bin/exit-code. exit_with must therefore run before the first run, and the file only ever
    // holds the most recent command line.
    put(bin() / "tapline", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/arguments\"\nexit $(cat \"$(dirname \"$0\")/exit-code\")\n");
    ::chmod((bin() / "tapline").c_str(), 0755);
    ::setenv("WRENPORT_SYSTEM_ROOT", root.c_str(), 1);
    drivers_ = os::make_system_driver_store();
  }
  // Unsets the root so later tests do not run against this fixture's folder.
  void TearDown() override { ::unsetenv("WRENPORT_SYSTEM_ROOT"); }

  // Creates the parent folders first, so a path of any depth can be written.
  static void put(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, text);
  }
  [[nodiscard]] fs::path bin() const { return dir_.path() / "bin"; }
  // Overwrites the code, so each call applies to every following run until the next call.
  void exit_with(int code) { put(bin() / "exit-code", std::to_string(code) + "\n"); }
  [[nodiscard]] std::string arguments() const { return testing::read_file(bin() / "arguments"); }

  // The inventory of the next walk: the two endpoints of pair `number`.
  void list_pair(unsigned number) {
    // Each endpoint's name, identity and label are converted to UTF-16 for fake_com_port, in that
    // argument order.
    std::vector<testing::FakePortDevice> walk;
    for (const auto& device : pair_devices(number)) {
      walk.push_back(testing::fake_com_port(os::utf16_from_utf8(device.name), os::utf16_from_utf8(device.identity),
                                            os::utf16_from_utf8(device.label)));
    }
    devices_.script_walk({std::nullopt, walk, std::nullopt});
  }

  [[nodiscard]] VirtualPortsPlatform platform() {
    return VirtualPortsPlatform{devices_, config_, *drivers_, files_, programs_};
  }

  testing::TempDir dir_;
  FakeConfigManager config_;
  FakePortDevices devices_;
  FakeDeviceFiles files_;
  std::unique_ptr<os::DriverStore> drivers_;
  testing::ScriptedPrograms programs_{(dir_.path() / "bin/wren_port").string()};
};

TEST_F(ProvisioningRuns, CreationTakesTheFirstNumberWhoseEndpointsDoNotExist) {
  struct Case {
    const char* name;
    std::function<void(FakeConfigManager&)> installed;
    std::string expected;
  };
  // The slot search takes the lowest number whose A and B endpoints are both absent. A lone B
  // endpoint of pair 0, even one that is not present, pushes creation to pair 1. Numbers 0 to 255
  // all taken ends with no run at all. A failed lookup reports its code, here 31.
  const Case cases[] = {
      {"none installed", [](FakeConfigManager&) {}, "com0com setup failed for pair 0 (exit code 3)."},
      {"pairs 0 and 1",
       [](FakeConfigManager& config) {
         config.add_pair(0, "ROOT\\COM0COM\\0000");
         config.add_pair(1, "ROOT\\COM0COM\\0001");
       },
       "com0com setup failed for pair 2 (exit code 3)."},
      {"a phantom B endpoint of pair 0",
       [](FakeConfigManager& config) { config.nodes["COM0COM\\PORT\\CNCB0"] = {false, "ROOT\\COM0COM\\0000"}; },
       "com0com setup failed for pair 1 (exit code 3)."},
      {"every number taken",
       [](FakeConfigManager& config) {
         for (unsigned n = 0; n < 256; ++n) config.nodes["COM0COM\\PORT\\CNCA" + std::to_string(n)] = {};
       },
       "No unused com0com pair slot was found."},
      {"the check fails", [](FakeConfigManager& config) { config.locate_failure = 31; },
       "Windows could not verify the com0com endpoint (code 31)."},
  };
  // Every run exits with 3, so each case that reaches the companion names the pair number it tried
  // in the error.
  exit_with(3);
  for (const auto& c : cases) {
    // Each case starts from an empty manager, then installs only what it lists.
    config_ = FakeConfigManager{};
    c.installed(config_);
    EXPECT_EQ(create_owned_pair(platform()), std::unexpected(c.expected)) << c.name;
  }
  // The file still holds the run for pair 1 from the phantom case. So neither the full range nor
  // the failed lookup started the companion.
  EXPECT_EQ(arguments(), "--virtual-create 1\n");  // the last run's command line
}

TEST_F(ProvisioningRuns, CreationExitCodes) {
  // With nothing installed every creation targets pair 0. Exit code 2 means another window holds
  // the change and 4 means created but not registered. Every other code, including 1, 5, 8 and
  // 123, gives the generic setup failure quoting that code.
  const std::pair<int, std::string> cases[] = {
      {2, "Another Wrenport window is changing virtual COM ports."},
      {4, "Windows created the pair but could not register it as owned by Wrenport."},
      {5, "com0com setup failed for pair 0 (exit code 5)."},
      {8, "com0com setup failed for pair 0 (exit code 8)."},
      {1, "com0com setup failed for pair 0 (exit code 1)."},
      {123, "com0com setup failed for pair 0 (exit code 123)."},
  };
  for (const auto& [code, text] : cases) {
    exit_with(code);
    EXPECT_EQ(create_owned_pair(platform()), std::unexpected(text)) << code;
  }
}

TEST_F(ProvisioningRuns, DeletionChecksThenMapsTheExitCode) {
  // Pair 4 under bus 0002 carries token_bytes, so it is owned under token_text.
  config_.add_pair(4, "ROOT\\COM0COM\\0002");
  config_.properties["ROOT\\COM0COM\\0002"] = FakeProperty{0x1003, token_bytes};
  const auto list = pair_devices(4);
  // The busy message names list[1], the B endpoint COM19, not the A endpoint passed to
  // delete_owned_pair.
  const std::string in_use = "Could not delete " + list[1].name +
                             " while either endpoint is open or unavailable. Close the applications using the pair, "
                             "then try again.";
  const std::string not_owned(not_owned_text);
  // For removal the codes mean something else than for creation: 4 is not owned, 5 in use, 8
  // restart needed. Any other code, 0 included since the endpoints remain, gives the generic
  // removal failure.
  const std::pair<int, std::string> cases[] = {
      // The companion ends with 0 but the endpoints are still there.
      {0, "Windows could not complete virtual COM removal (code 0). Refresh ports and check Device Manager."},
      {2, "Another Wrenport window is changing virtual COM ports."},
      {4, not_owned},
      {5, in_use},
      {8, "Windows requires a restart to finish removing the virtual COM pair."},
      {3, "Windows could not complete virtual COM removal (code 3). Refresh ports and check Device Manager."},
      {123, "Windows could not complete virtual COM removal (code 123). Refresh ports and check Device Manager."},
  };
  for (const auto& [code, text] : cases) {
    exit_with(code);
    // The walk is scripted again before every deletion, so each case sees both endpoints.
    list_pair(4);
    EXPECT_EQ(delete_owned_pair(platform(), list[0].identity, token_text), std::unexpected(text)) << code;
  }
  // The command line carries the pair number and the ownership text; this one is from the code-123
  // run.
  EXPECT_EQ(arguments(), "--virtual-remove 4 " + token_text + "\n");

  // A port held elsewhere stops the deletion before any run.
  fs::remove(bin() / "arguments");
  // COM18 is marked busy and the walk is scripted by hand with the same two endpoints. Exit code
  // 123 is still in place, yet the expected error is the busy message and no arguments file
  // appears.
  files_.busy.insert(list[0].name);
  devices_.script_walk({std::nullopt,
                        {testing::fake_com_port(u"COM18", u"COM0COM\\PORT\\CNCA4", u"a"),
                         testing::fake_com_port(u"COM19", u"COM0COM\\PORT\\CNCB4", u"b")},
                        std::nullopt});
  EXPECT_EQ(delete_owned_pair(platform(), list[0].identity, token_text), std::unexpected(in_use));
  EXPECT_FALSE(fs::exists(bin() / "arguments"));
}

// A run that removed the pair ends with 0; by the time its endpoints are looked for, another
// window may have installed a pair of its own under the freed number (it takes the provisioning
// lock the moment the run lets go of it). Only endpoints that still hang under the removed pair's
// mark, or that cannot be told apart from it, make the removal a failure.
TEST_F(ProvisioningRuns, ARemovalThatEndedWithZeroIsJudgedByThePairItRemoved) {
  const std::string failed = "Windows could not complete virtual COM removal (code 0). Refresh ports and check Device Manager.";
  // A 16-byte mark unlike token_bytes, standing for a pair that another window installed and
  // marked under the same number.
  const std::vector<std::uint8_t> other_token(16, 0x5a);
  struct Case {
    const char* name;
    std::function<void(FakeConfigManager&)> meanwhile;  // from the run's start
    std::optional<std::string> expected;                // nothing: the deletion succeeded
  };
  // Empties the manager: no nodes, no marks, nothing left to find.
  const auto removed = [](FakeConfigManager& config) {
    config = FakeConfigManager{};
  };
  // Reinstalls pair 4 under a new bus, 0004, present or not, then applies `mark` to that bus. The
  // old bus 0002 and its mark are gone.
  const auto installed_again = [](bool present, std::function<void(FakeConfigManager&)> mark) {
    return [present, mark](FakeConfigManager& config) {
      config = FakeConfigManager{};
      config.add_pair(4, "ROOT\\COM0COM\\0004", present);
      mark(config);
    };
  };
  // Success comes when the endpoints are gone, or hang under bus 0004 with no mark, another mark,
  // or a mark denied with cm_access_denied. Failure comes when they still hang under the marked
  // bus 0002, even if not present or with only B left. It also comes when that mark fails to read
  // with cm_failure, or the lookup itself fails.
  const Case cases[] = {
      {"both endpoints gone", removed, std::nullopt},
      {"installed again, not yet marked", installed_again(true, [](FakeConfigManager&) {}), std::nullopt},
      {"installed again, not yet served", installed_again(false, [](FakeConfigManager&) {}), std::nullopt},
      {"installed again and marked by its window",
       installed_again(true,
                       [&](FakeConfigManager& config) {
                         config.properties["ROOT\\COM0COM\\0004"] = FakeProperty{0x1003, other_token};
                       }),
       std::nullopt},
      {"installed again for another user, whose mark this user may not read",
       installed_again(true,
                       [](FakeConfigManager& config) {
                         config.property_failures["ROOT\\COM0COM\\0004"] = os::cm_access_denied;
                       }),
       std::nullopt},
      {"still there", [](FakeConfigManager&) {}, failed},
      {"still installed, no longer present",
       [](FakeConfigManager& config) {
         // Only presence changes; the nodes stay under bus 0002, so the pair is still installed.
         for (auto& [id, node] : config.nodes) node.present = false;
       },
       failed},
      {"only its peer left",
       [](FakeConfigManager& config) { config.nodes.erase("COM0COM\\PORT\\CNCA4"); },
       failed},
      {"its mark cannot be read",
       [](FakeConfigManager& config) { config.property_failures["ROOT\\COM0COM\\0002"] = os::cm_failure; },
       failed},
      {"the endpoints cannot be looked for", [](FakeConfigManager& config) { config.locate_failure = os::cm_failure; },
       failed},
  };
  // Every run ends with 0, so each verdict rests only on what `meanwhile` leaves in config_.
  exit_with(0);
  for (const auto& c : cases) {
    config_ = FakeConfigManager{};
    // Every case starts with pair 4 marked by token_bytes under bus 0002 and both endpoints in the
    // walk.
    config_.add_pair(4, "ROOT\\COM0COM\\0002");
    config_.properties["ROOT\\COM0COM\\0002"] = FakeProperty{0x1003, token_bytes};
    list_pair(4);
    // The case's changes are applied through while_elevated_runs, so the checks that follow the
    // run see the configuration as the case left it.
    programs_.while_elevated_runs = [&] { c.meanwhile(config_); };
    const auto deleted = delete_owned_pair(platform(), "COM0COM\\PORT\\CNCA4", token_text);
    if (c.expected) {
      EXPECT_EQ(deleted, std::unexpected(*c.expected)) << c.name;
    } else {
      // On failure the message also shows the error text, to tell which check refused the
      // deletion.
      EXPECT_TRUE(deleted) << c.name << ": " << (deleted ? "" : deleted.error());
    }
  }
}

}  // namespace
}  // namespace wren
