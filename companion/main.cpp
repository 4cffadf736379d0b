#include <string>
#include <vector>

#include "helper_main.hpp"
#include "os/linux/system_defaults.hpp"
#include "os/platform.hpp"
#include "provisioning.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (wren::is_virtual_port_command(args)) {
    // The caller's terminal must not stop or end root's provisioning half-way, with the machine-wide
    // lock held or a pair not yet stamped: the work runs in a session of its own, and this process
    // passes its exit code on. Nor may the caller's cgroups (a freezer group or a delegated group's
    // freeze or kill): the work leaves them too.
    const auto apart = wren::os::leave_callers_session();
    if (!apart) return static_cast<int>(wren::ProvisionExit::system_error);
    if (*apart) return **apart;
    wren::os::join_root_cgroups();
    // Root's provisioning runs at the system's defaults, whatever limits its caller set (a file size
    // limit of 0 would make the registry's writes fail half-way); the setup tool it starts inherits
    // them.
    (void)wren::os::reset_to_system_defaults();
  }
  // Elevated, it reads and writes nothing of the user's who started it.
  const wren::os::Platform system = wren::os::make_elevated_platform();
  const wren::ProvisioningPlatform platform{
      {*system.port_devices, *system.config, *system.drivers, *system.device_files, *system.programs},
      *system.locks,
      *system.random};
  const wren::CaptureHelperPlatform capture{{*system.usb_devices, *system.usbpcap_devices}, *system.capture_pipes};
  return wren::helper_main(args, platform, capture);
}
