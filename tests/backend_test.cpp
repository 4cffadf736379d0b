/*
 * Tests that Backend::create builds its back end only from the os::Platform it is given. One test
 * swaps in scripted port devices and expects the port list to come from them. The other resets one
 * member at a time and expects every such platform to be refused, except one without locks. Each
 * case starts from the system platform and hands it over by move.
 */
#include "backend.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_desktop.hpp"
#include "fakes/fake_port_devices.hpp"

namespace wren {
namespace {

// The back end reaches the machine only through the platform it is handed: the port list comes
// from the scripted port devices, not from the machine's.
TEST(Backend, RunsOnThePlatformItIsHanded) {
  os::Platform platform = os::make_system_platform();
  auto devices = std::make_unique<testing::FakePortDevices>();
  // The reference is taken before the unique_ptr is moved into the platform, so the script can
  // still be checked once the back end owns it.
  testing::FakePortDevices& fake = *devices;
  // Three scripted walk entries with one device in the middle; walks_left() being zero at the end
  // shows every scripted walk was used.
  fake.script_walk({std::nullopt, {testing::fake_com_port(u"COM42", u"FTDIBUS\\VID_0403+A1", u"Bench (COM42)")},
                    std::nullopt});
  platform.port_devices = std::move(devices);
  testing::FakeDesktop desktop;

  auto backend = Backend::create(std::move(platform), desktop);
  ASSERT_TRUE(backend) << backend.error();
  const auto ports = (*backend)->command_context().work.list_ports();
  ASSERT_TRUE(ports) << ports.error();
  // The label comes back without " (COM42)", trimmed from the scripted friendly name.
  EXPECT_EQ(*ports, (std::vector<Device>{{"COM42", "Bench", "FTDIBUS\\VID_0403+A1"}}));
  EXPECT_EQ(fake.walks_left(), 0u);
}

// Every piece it uses must be there; the provisioning locks are the companion's alone.
TEST(Backend, APlatformMissingAPieceDoesNotStart) {
  // Each case resets exactly one member to null; a fresh platform per pass keeps the other members
  // present.
  const std::vector<std::pair<const char*, void (*)(os::Platform&)>> cases = {
      {"files", [](os::Platform& p) { p.files.reset(); }},
      {"random", [](os::Platform& p) { p.random.reset(); }},
      {"port_devices", [](os::Platform& p) { p.port_devices.reset(); }},
      {"serial_ports", [](os::Platform& p) { p.serial_ports.reset(); }},
      {"device_files", [](os::Platform& p) { p.device_files.reset(); }},
      {"config", [](os::Platform& p) { p.config.reset(); }},
      {"drivers", [](os::Platform& p) { p.drivers.reset(); }},
      {"programs", [](os::Platform& p) { p.programs.reset(); }},
      {"processes", [](os::Platform& p) { p.processes.reset(); }},
      {"usb_devices", [](os::Platform& p) { p.usb_devices.reset(); }},
      {"usbpcap_devices", [](os::Platform& p) { p.usbpcap_devices.reset(); }},
      {"capture_pipes", [](os::Platform& p) { p.capture_pipes.reset(); }},
  };
  testing::FakeDesktop desktop;
  for (const auto& [piece, remove] : cases) {
    SCOPED_TRACE(piece);
    os::Platform platform = os::make_system_platform();
    remove(platform);
    const auto backend = Backend::create(std::move(platform), desktop);
    ASSERT_FALSE(backend);
    // Every missing piece gives the same fixed message, naming no piece.
    EXPECT_EQ(backend.error(), "Could not start Wrenport");
  }

  // locks is the one member the back end does not require: a platform without it still starts.
  os::Platform without_locks = os::make_system_platform();
  without_locks.locks.reset();
  EXPECT_TRUE(Backend::create(std::move(without_locks), desktop));
}

}  // namespace
}  // namespace wren
