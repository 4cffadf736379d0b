// Creating a virtual pair against the real Linux layer in a temporary system root: every failure
// that can arise before or at the elevated run, and the text each one gives.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fakes/fake_sysfs_tree.hpp"
#include "fakes/scripted_programs.hpp"
#include "os/config_manager.hpp"
#include "os/device_files.hpp"
#include "os/driver_store.hpp"
#include "os/linux/sysfs_port_devices.hpp"
#include "support/test_support.hpp"
#include "virtual_ports.hpp"

namespace wren {
namespace {

namespace fs = std::filesystem;

// A file with its folders; a file that cannot be written fails the test.
void write_file(const fs::path& path, std::string_view content) {
  // Creates the missing parent folders first.
  fs::create_directories(path.parent_path());
  testing::write_file(path, content);
  // An ASSERT here returns only from this helper. The test is marked failed but goes on.
  ASSERT_EQ(testing::read_file(path), content) << path;
}

// Expected whenever no setup tool passes the checks. The "nothing installed" case shows the tool
// is checked before the packages.
constexpr const char* no_setup_tool = "Install com0com and its setup tools in Program Files to create a virtual COM port.";
constexpr const char* no_packages =
    "Install the com0com bus and Ports-class driver packages before creating a virtual COM port.";

// The pieces of an installation of the virtual pair driver, each placed on demand.
struct Installation {
  // The temporary system root, which each test also sets as WRENPORT_SYSTEM_ROOT.
  fs::path root;

  // Places setupc and its setup.dll marker under programs_root/com0com. The cases use "opt" and
  // "usr/local/lib", and the locate test shows "opt" is tried first.
  void tool(const std::string& programs_root = "opt") const {
    write_file(root / programs_root / "com0com/setupc", "tool");
    write_file(root / programs_root / "com0com/setup.dll", "marker");
  }
  // Stores the package in driver-store/<name>_x/<name> and adds an entry in inf named oem, or
  // "oem_" plus name when oem is empty. The entry is a link to the stored file, or a copy when
  // linked is false.
  void package(const std::string& name, bool linked = true, const std::string& oem = "") const {
    const fs::path stored = root / "var/lib/wrenport/driver-store" / (name + "_x") / name;
    write_file(stored, "[Version]\n");
    const fs::path entry = root / "var/lib/wrenport/inf" / (oem.empty() ? "oem_" + name : oem);
    fs::create_directories(entry.parent_path());
    if (linked) {
      fs::create_symlink(stored, entry);
    } else {
      fs::copy_file(stored, entry);
    }
  }
  // The capture helper. It sits in the same bin folder as the scripted program path that the tests
  // pass to ScriptedPrograms.
  void helper() const { write_file(root / "bin/tapline", "helper"); }
};

struct CreationCase {
  const char* name;
  std::function<void(const Installation&)> install;
  // An empty value scripts no elevation failure.
  std::optional<os::Error> elevation;  // the scripted answer of the elevated launch
  std::string expected;
};

// Everything the pre-launch checks need, so cases built on it fail only at the elevated run.
void complete(const Installation& at) {
  at.tool();
  at.package("com0com.inf", true, "oem3.inf");
  at.package("comport.inf", true, "oem9.inf");
  at.helper();
}

TEST(CreateOwnedPair, FailureTexts) {
  // A cancelled elevation must read as a cancelled setup, not as a launch failure.
  const os::Error refused{os::elevation_cancelled_code, os::ErrorKind::cancelled, "refused"};
  const CreationCase cases[] = {
      {"nothing installed", [](const Installation&) {}, std::nullopt, no_setup_tool},
      {"setup tool without its marker",
       [](const Installation& at) { write_file(at.root / "opt/com0com/setupc", "tool"); }, std::nullopt, no_setup_tool},
      {"setup tool as a link",
       [](const Installation& at) {
         // setupc exists only as a link to a file elsewhere. It is rejected even though the marker
         // is real.
         write_file(at.root / "elsewhere/setupc", "tool");
         write_file(at.root / "opt/com0com/setup.dll", "marker");
         fs::create_symlink(at.root / "elsewhere/setupc", at.root / "opt/com0com/setupc");
       },
       std::nullopt, no_setup_tool},
      {"tool folder as a link",
       [](const Installation& at) {
         // The files are real, but the com0com folder itself is a directory link.
         at.tool("elsewhere");
         fs::create_directories(at.root / "opt");
         fs::create_directory_symlink(at.root / "elsewhere/com0com", at.root / "opt/com0com");
       },
       std::nullopt, no_setup_tool},
      {"marker as a folder",
       [](const Installation& at) {
         // The marker name exists, but as a folder.
         write_file(at.root / "opt/com0com/setupc", "tool");
         fs::create_directories(at.root / "opt/com0com/setup.dll");
       },
       std::nullopt, no_setup_tool},
      {"no driver packages", [](const Installation& at) { at.tool(); }, std::nullopt, no_packages},
      {"tool in the second root, one package",
       [](const Installation& at) {
         // The tool is found in the second root, so the failure comes from having only one of the
         // two packages.
         at.tool("usr/local/lib");
         at.package("com0com.inf", true, "oem0.inf");
       },
       std::nullopt, no_packages},
      {"packages not named as installed ones",
       [](const Installation& at) {
         // Entries named after the packages themselves, not oemN.inf, do not count as installed.
         at.tool();
         at.package("com0com.inf", true, "com0com.inf");
         at.package("comport.inf", true, "comport.inf");
       },
       std::nullopt, no_packages},
      {"a package copied, not in the store",
       [](const Installation& at) {
         // comport.inf's entry is a copy rather than a link into the store, so it is refused.
         at.tool();
         at.package("com0com.inf", true, "oem1.inf");
         at.package("comport.inf", false, "oem2.inf");
       },
       std::nullopt, no_packages},
      {"companion missing",
       [](const Installation& at) {
         // The helper is checked after the packages: everything else is complete.
         complete(at);
         fs::remove(at.root / "bin/tapline");
       },
       std::nullopt, "The USBPcap capture helper is missing. Use the complete portable package."},
      {"elevation refused", complete, refused, "Virtual COM setup was cancelled."},
      {"launch failed", complete, os::Error{2, os::ErrorKind::not_found, "No pkexec (os error 2)"},
       "Could not launch the virtual COM setup helper. No pkexec (os error 2)"},
  };
  // Each case gets its own root, platform and environment. The variable is set before the make_
  // calls and unset after each case.
  for (const auto& c : cases) {
    testing::TempDir dir;
    const Installation at{dir.path() / "system"};
    fs::create_directories(at.root);
    c.install(at);
    // The sysfs tree lives under "machine", apart from the system root.
    testing::FakeSysfsTree tree(dir.path() / "machine");
    ::setenv("WRENPORT_SYSTEM_ROOT", at.root.c_str(), 1);
    auto roots = tree.roots();
    // The port devices layer uses the installation root as its system root.
    roots.system = at.root.string();
    auto devices = os::make_sysfs_port_devices(roots);
    auto config = os::make_system_config_manager();
    auto drivers = os::make_system_driver_store();
    auto files = os::make_system_device_files();
    testing::ScriptedPrograms programs((at.root / "bin/wren_port").string());
    programs.elevation_failure = c.elevation;
    const VirtualPortsPlatform platform{*devices, *config, *drivers, *files, programs};
    // Every case must fail, and with exactly its expected text.
    EXPECT_EQ(create_owned_pair(platform), std::unexpected(c.expected)) << c.name;
    ::unsetenv("WRENPORT_SYSTEM_ROOT");
  }
}

// The setup tool runs with administrator rights, so it is used only where nobody else could have
// put it or could change it.
TEST(LocateCom0comSetup, AToolSomeoneElseCouldChangeIsNotUsed) {
  // chown to other users needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user or group";
  constexpr uid_t other_user = 64103;
  constexpr gid_t staff = 50;  // a group of users, as Debian's staff may write usr/local
  // An ASSERT inside this lambda returns only from the lambda.
  const auto give = [](const fs::path& path, uid_t user, gid_t group, mode_t mode) {
    ASSERT_EQ(::chown(path.c_str(), user, group), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
  struct Case {
    const char* name;
    std::function<void(const Installation&)> install;
    std::optional<std::string> found;  // relative to the system root; nothing: the missing text
  };
  const Case cases[] = {
      {"root's tool", [](const Installation& at) { at.tool(); }, "opt/com0com/setupc"},
      {"root's tool in the second root", [](const Installation& at) { at.tool("usr/local/lib"); },
       "usr/local/lib/com0com/setupc"},
      {"a folder root's group may write", [&](const Installation& at) {
         at.tool();
         // A folder writable only by root's group (gid 0) is still accepted.
         give(at.root / "opt", 0, 0, 0775);
       }, "opt/com0com/setupc"},
      {"program files a group of users may write",
       [&](const Installation& at) {
         at.tool("usr/local/lib");
         // A users' group with write access to program files rejects the tool, setgid bit or not.
         give(at.root / "usr/local/lib", 0, staff, 02775);
       },
       std::nullopt},
      {"program files everyone may write", [&](const Installation& at) {
         at.tool();
         // World-writable is refused even with the sticky bit.
         give(at.root / "opt", 0, 0, 01777);
       }, std::nullopt},
      {"a folder above program files a group of users may write", [&](const Installation& at) {
         at.tool("usr/local/lib");
         // Folders above the program files root are checked as well.
         give(at.root / "usr/local", 0, staff, 02775);
       }, std::nullopt},
      {"the tool folder of another user", [&](const Installation& at) {
         at.tool();
         // A tool folder owned by another user is refused even though it is not writable by
         // others.
         give(at.root / "opt/com0com", other_user, other_user, 0755);
       }, std::nullopt},
      {"a tool a group of users may write", [&](const Installation& at) {
         at.tool();
         // Group write on the tool file itself rejects it.
         give(at.root / "opt/com0com/setupc", 0, staff, 0775);
       }, std::nullopt},
      {"a marker everyone may write", [&](const Installation& at) {
         at.tool();
         // The marker's rights are checked as well as the tool's.
         give(at.root / "opt/com0com/setup.dll", 0, 0, 0666);
       }, std::nullopt},
      {"a tool of another user", [&](const Installation& at) {
         at.tool();
         // Ownership alone rejects the tool; its mode 0755 is fine.
         give(at.root / "opt/com0com/setupc", other_user, other_user, 0755);
       }, std::nullopt},
      {"the first root changeable, the second root's tool used", [&](const Installation& at) {
         at.tool();
         at.tool("usr/local/lib");
         // A changeable first root does not end the search: the second root's tool is returned.
         give(at.root / "opt/com0com", 0, staff, 0775);
       }, "usr/local/lib/com0com/setupc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const Installation at{dir.path() / "system"};
    fs::create_directories(at.root);
    c.install(at);
    ::setenv("WRENPORT_SYSTEM_ROOT", at.root.c_str(), 1);
    testing::ScriptedPrograms programs((at.root / "bin/wren_port").string());
    // On success the result is the tool's full path under the system root.
    const auto located = locate_com0com_setup(programs);
    if (c.found) {
      EXPECT_EQ(located, (at.root / *c.found).string());
    } else {
      EXPECT_EQ(located, std::unexpected(std::string(no_setup_tool)));
    }
    ::unsetenv("WRENPORT_SYSTEM_ROOT");
  }
}

TEST(ParsePairNumber, OnlyAnAEndpointWithASmallNumber) {
  // Matching ignores case. A leading '+' and leading zeros are accepted, and numbers run from 0 to
  // 255. 256, 65536, a sign '-', no digits, a trailing letter, a B endpoint and a non-com0com
  // identity all give nothing.
  const std::pair<const char*, std::optional<PairNumber>> cases[] = {
      {"COM0COM\\PORT\\CNCA0", 0},    {"com0com\\port\\cnca12", 12}, {"COM0COM\\PORT\\CNCA+7", 7},
      {"COM0COM\\PORT\\CNCA007", 7},  {"COM0COM\\PORT\\CNCA255", 255}, {"COM0COM\\PORT\\CNCA256", std::nullopt},
      {"COM0COM\\PORT\\CNCA65536", std::nullopt}, {"COM0COM\\PORT\\CNCA-1", std::nullopt},
      {"COM0COM\\PORT\\CNCA", std::nullopt}, {"COM0COM\\PORT\\CNCB3", std::nullopt},
      {"COM0COM\\PORT\\CNCA3x", std::nullopt}, {"USB\\VID_0403&PID_6001\\A1", std::nullopt},
  };
  for (const auto& [identity, expected] : cases) EXPECT_EQ(parse_pair_number(identity), expected) << identity;
}

// The code is read as a signed 32-bit value: 0xFFFFFFFF prints as -1, and 0x80000000 as
// -2147483648.
TEST(ProvisioningMessages, CodesAreSigned32BitDecimals) {
  EXPECT_EQ(setup_failed_message(4, 3), "com0com setup failed for pair 4 (exit code 3).");
  EXPECT_EQ(setup_failed_message(0, 0xFFFFFFFFu), "com0com setup failed for pair 0 (exit code -1).");
  EXPECT_EQ(removal_failed_message(123),
            "Windows could not complete virtual COM removal (code 123). Refresh ports and check Device Manager.");
  EXPECT_EQ(removal_failed_message(0x80000000u),
            "Windows could not complete virtual COM removal (code -2147483648). Refresh ports and check Device Manager.");
}

}  // namespace
}  // namespace wren
