#include <string>
#include <vector>

#include "helper_main.hpp"
#include "os/platform.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Elevated, it reads and writes nothing of the user's who started it.
  const wren::os::Platform system = wren::os::make_elevated_platform();
  const wren::ProvisioningPlatform platform{
      {*system.port_devices, *system.config, *system.drivers, *system.device_files, *system.programs},
      *system.locks,
      *system.random};
  const wren::CaptureHelperPlatform capture{{*system.usb_devices, *system.usbpcap_devices}, *system.capture_pipes};
  return wren::helper_main(args, platform, capture);
}
