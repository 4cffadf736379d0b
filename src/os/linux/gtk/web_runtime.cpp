/*
 * Answers the runtime's questions from Linux and the linked WebKitGTK. The executable is the
 * target of /proc/self/exe. The runtime version is the library's own major.minor.micro, given once
 * its web process helper is found in the exec folder. Variables go into the C library's
 * environment, and each failure carries an errno value.
 */
#include "os/linux/gtk/web_runtime.hpp"

#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace wren::gtk {

os::Result<std::filesystem::path> LinuxWebRuntime::executable_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(os::error_from_errno(error.value()));
  return path;
}

os::Result<std::string> LinuxWebRuntime::installed_runtime_version() {
  // The library is linked, so only its helper programs can be missing.
  const std::filesystem::path web_process = std::filesystem::path(WREN_WEBKIT_EXEC_DIR) / "WebKitWebProcess";
  std::error_code error;
  if (!std::filesystem::is_regular_file(web_process, error)) {
    // A missing file leaves error clear, so that case is reported as ENOENT.
    return std::unexpected(os::error_from_errno(error ? error.value() : ENOENT));
  }
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

os::Result<void> LinuxWebRuntime::set_environment_variable(std::string_view name, std::string_view value) {
  if (setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
    return std::unexpected(os::error_from_errno(errno));
  }
  return {};
}

}  // namespace wren::gtk
