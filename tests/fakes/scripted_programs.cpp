/*
 * Forwards every call to the system's programs except two. The own executable path is answered
 * from the constructor. An elevated launch can be scripted to fail before anything starts, or be
 * followed by a test action once it succeeds.
 */
#include "fakes/scripted_programs.hpp"

namespace wren::testing {

os::Result<os::PathInfo> ScriptedPrograms::path_info(std::string_view path, bool follow_links) {
  return system_->path_info(path, follow_links);
}

os::Result<std::string> ScriptedPrograms::known_folder(os::KnownFolder folder) { return system_->known_folder(folder); }

os::Result<std::unique_ptr<os::HeldFile>> ScriptedPrograms::open_program_file(std::string_view path) {
  return system_->open_program_file(path);
}

os::Result<std::unique_ptr<os::Process>> ScriptedPrograms::launch_elevated(std::string_view program,
                                                                          std::string_view folder,
                                                                          std::string_view parameters) {
  if (elevation_failure) return std::unexpected(*elevation_failure);
  auto process = system_->launch_elevated(program, folder, parameters);
  // The action runs only after a successful launch, while its program may still run, and before
  // the caller gets the process.
  if (process && while_elevated_runs) while_elevated_runs();
  return process;
}

os::Result<std::unique_ptr<os::Process>> ScriptedPrograms::start(std::string_view program, std::string_view folder,
                                                                std::span<const std::string> arguments) {
  return system_->start(program, folder, arguments);
}

}  // namespace wren::testing
