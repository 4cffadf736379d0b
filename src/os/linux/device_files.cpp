/*
 * Opens a serial port by name for exclusive use. The name is looked up among the ports present
 * under the device roots, and the matching tty's device node is opened, locked and checked for
 * other openers. Only then is it wrapped in a handle that owns the descriptor. The two factories
 * differ only in where the roots come from.
 */
#include "os/device_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/linux/open_handles.hpp"
#include "os/linux/posix_files.hpp"
#include "os/linux/sysfs_port_devices.hpp"

namespace wren::os {

namespace {

class OpenDevice final : public DeviceHandle {
 public:
  explicit OpenDevice(Fd fd) : fd_(std::move(fd)) {}

 private:
  Fd fd_;
};

class SystemDeviceFiles final : public DeviceFiles {
 public:
  explicit SystemDeviceFiles(PortDeviceRoots roots) : roots_(std::move(roots)) {}

  Result<std::unique_ptr<DeviceHandle>> open_unshared(std::string_view port_name) override {
    auto ports = collect_present_ports(roots_);
    if (!ports) return std::unexpected(ports.error());
    for (const auto& port : *ports) {
      // The first port with an equal name is opened; an unknown name gives ENOENT.
      if (port.port_name == port_name) return open_path(port.tty.device_node);
    }
    return std::unexpected(error_from_errno(ENOENT));
  }

 private:
  static Result<std::unique_ptr<DeviceHandle>> open_path(const std::string& path) {
    // O_NOCTTY keeps the port from becoming the controlling terminal, and O_NONBLOCK keeps the
    // open from waiting on the line.
    Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(last_error());
    // A tty has no share modes: any other open descriptor of the device counts as sharing it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(error_from_errno(errno == EWOULDBLOCK ? EBUSY : errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error());
    // flock only excludes other flock users, so descriptors of the same character device held
    // elsewhere are looked for too, given this descriptor.
    if (S_ISCHR(info.st_mode) && device_open_elsewhere(info.st_rdev, fd.get())) return std::unexpected(error_from_errno(EBUSY));
    return std::unique_ptr<DeviceHandle>(std::make_unique<OpenDevice>(std::move(fd)));
  }

  PortDeviceRoots roots_;
};

}  // namespace

std::unique_ptr<DeviceFiles> make_system_device_files() {
  return std::make_unique<SystemDeviceFiles>(port_device_roots_from_environment());
}

std::unique_ptr<DeviceFiles> make_elevated_device_files() {
  return std::make_unique<SystemDeviceFiles>(system_port_device_roots());
}

}  // namespace wren::os
