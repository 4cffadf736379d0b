#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "os/programs.hpp"

namespace wren::testing {

// The system's real programs as seen from an executable at a chosen path, so a test's temporary
// folder plays the installation folder. An elevation answer can be scripted: when set, every
// elevated launch fails with it and starts nothing.
class ScriptedPrograms final : public os::Programs {
 public:
  explicit ScriptedPrograms(std::string executable) : executable_(std::move(executable)) {}

  std::optional<os::Error> elevation_failure;
  // When set, called once an elevated launch has started its program: what other programs do
  // while it runs.
  std::function<void()> while_elevated_runs;

  os::Result<std::string> own_executable_path() override { return executable_; }
  os::Result<os::PathInfo> path_info(std::string_view path, bool follow_links) override;
  os::Result<std::string> known_folder(os::KnownFolder folder) override;
  os::Result<std::unique_ptr<os::HeldFile>> open_program_file(std::string_view path) override;
  os::Result<std::unique_ptr<os::Process>> launch_elevated(std::string_view program, std::string_view folder,
                                                           std::string_view parameters) override;
  os::Result<std::unique_ptr<os::Process>> start(std::string_view program, std::string_view folder,
                                                 std::span<const std::string> arguments) override;

 private:
  std::string executable_;
  std::unique_ptr<os::Programs> system_ = os::make_system_programs();
};

}  // namespace wren::testing
