#pragma once

#include "os/web_runtime.hpp"

namespace wren::gtk {

// The process and its WebKitGTK runtime: the executable from /proc/self/exe, the installed
// runtime's version from the linked library (usable when its helper programs are in their
// installed folder), and the C library's environment.
class LinuxWebRuntime final : public os::WebRuntime {
 public:
  os::Result<std::filesystem::path> executable_path() override;
  os::Result<std::string> installed_runtime_version() override;
  os::Result<void> set_environment_variable(std::string_view name, std::string_view value) override;
};

}  // namespace wren::gtk
