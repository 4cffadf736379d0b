/*
 * Finds the helper program and starts a program with raised rights, both through `os::Programs`.
 * `helper_executable_path` takes the folder of the running executable. It prefers the portable
 * package folder when that folder's marker file exists, then checks that the chosen path is a
 * file. `launch_elevated` keeps the program file open while it splits off the program's folder and
 * asks the platform to start the program there.
 */
#include "lib/launch.hpp"

namespace wren {

namespace {

constexpr std::string_view helper_name = "tapline";

std::string join(std::string_view folder, std::string_view name) {
  std::string path(folder);
  // A folder that already ends in a slash gets no second one, so "/opt/" and "/opt" both give
  // "/opt/tapline"; an empty folder gives "/tapline".
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

bool is_file(os::Programs& programs, const std::string& path) {
  // A failed lookup counts as not a file, and so does a folder or any other kind.
  const auto info = programs.path_info(path, true);
  return info && info->kind == os::PathKind::file;
}

}  // namespace

Result<std::string> helper_executable_path(os::Programs& programs) {
  auto executable = programs.own_executable_path();
  if (!executable) return std::unexpected(executable.error().text);
  // With no slash, find_last_of gives npos and substr keeps the whole path as the folder.
  const std::string folder = executable->substr(0, executable->find_last_of('/'));
  const std::string package = join(folder, "Wrenport");
  const std::string candidate =
      is_file(programs, join(package, "portable")) ? join(package, helper_name) : join(folder, helper_name);
  if (!is_file(programs, candidate)) return std::unexpected(std::string(helper_missing_text));
  return candidate;
}

std::expected<std::unique_ptr<os::Process>, os::Error> launch_elevated(os::Programs& programs, std::string_view program,
                                                                      std::string_view parameters) {
  // No one may swap the program while it is being started; the file stays open until the end.
  auto held = programs.open_program_file(program);
  if (!held) return std::unexpected(held.error());
  const std::size_t slash = program.find_last_of('/');
  if (slash == std::string_view::npos) return std::unexpected(os::error_with_text("Missing executable directory."));
  // A program directly under the root, such as "/tapline", gets "/" as its folder instead of an
  // empty string.
  const std::string_view folder = slash == 0 ? program.substr(0, 1) : program.substr(0, slash);
  return programs.launch_elevated(program, folder, parameters);
}

}  // namespace wren
