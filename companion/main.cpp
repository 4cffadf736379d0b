#include <string>
#include <vector>

#include "helper_main.hpp"
#include "os/capture_pipe.hpp"
#include "os/config_manager.hpp"
#include "os/device_files.hpp"
#include "os/driver_store.hpp"
#include "os/port_devices.hpp"
#include "os/programs.hpp"
#include "os/provisioning_lock.hpp"
#include "os/random.hpp"
#include "os/usb_devices.hpp"
#include "os/usbpcap_devices.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Elevated, it reads and writes nothing of the user's who started it.
  auto devices = wren::os::make_elevated_port_devices();
  auto config = wren::os::make_system_config_manager();
  auto drivers = wren::os::make_system_driver_store();
  auto device_files = wren::os::make_elevated_device_files();
  auto programs = wren::os::make_system_programs();
  auto locks = wren::os::make_system_provisioning_locks();
  auto random = wren::os::make_system_random();
  const wren::ProvisioningPlatform platform{{*devices, *config, *drivers, *device_files, *programs}, *locks, *random};
  auto usb_devices = wren::os::make_system_usb_device_tree();
  auto usbpcap = wren::os::make_system_usbpcap_devices();
  auto pipes = wren::os::make_system_capture_pipes();
  const wren::CaptureHelperPlatform capture{{*usb_devices, *usbpcap}, *pipes};
  return wren::helper_main(args, platform, capture);
}
