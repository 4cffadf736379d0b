#pragma once

// Programs: the running executable's own path, files and folders as a program finder sees them,
// the known program-files folders, and starting programs (an ordinary child, or elevated).
//
// Threads: every call may be made from any thread. A `Process` and a `HeldFile` are used by one
// thread at a time; dropping either releases what it holds (a dropped `Process` neither ends nor
// waits for the program).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "os/error.hpp"

namespace wren::os {

// The code of an elevation the user refused (a dismissed or denied prompt).
inline constexpr int elevation_cancelled_code = 1223;

enum class PathKind : std::uint8_t { missing, file, folder, other };

struct PathInfo {
  PathKind kind = PathKind::missing;
  bool is_link = false;  // the name itself is a link (only asked when links are not followed)
  // Nobody but the administrator can change or replace it: neither it nor any folder on its path
  // is a link or may be written by anyone else (only asked when links are not followed). On Linux
  // the path is walked from the system root, every folder of it and the entry itself owned by root
  // (or the caller) and writable by nobody else.
  bool administrator_only = false;
};

// The folders of installed programs, in the order a program finder tries them.
enum class KnownFolder : std::uint8_t { program_files, program_files_x86 };

// A file held open for reading while a program is started from it.
class HeldFile {
 public:
  virtual ~HeldFile() = default;
};

// A started program.
class Process {
 public:
  virtual ~Process() = default;

  [[nodiscard]] virtual std::uint32_t process_id() const = 0;
  // Waits at most `timeout` for the program to end: its exit code, or nothing when it still runs.
  // A program ended by a signal answers 128 plus the signal's number.
  [[nodiscard]] virtual Result<std::optional<std::uint32_t>> wait_for(std::chrono::milliseconds timeout) = 0;
};

class Programs {
 public:
  virtual ~Programs() = default;

  // The full path of the running executable.
  [[nodiscard]] virtual Result<std::string> own_executable_path() = 0;
  // What `path` names, following links or not. A missing path is no error.
  [[nodiscard]] virtual Result<PathInfo> path_info(std::string_view path, bool follow_links) = 0;
  // The folder's path; fails when the platform has none.
  [[nodiscard]] virtual Result<std::string> known_folder(KnownFolder folder) = 0;
  // Opens an existing file for reading only; a folder fails.
  [[nodiscard]] virtual Result<std::unique_ptr<HeldFile>> open_program_file(std::string_view path) = 0;
  // Starts `program` with administrator rights in `working_folder` with the command-line tail
  // `parameters` (split into arguments by the platform's command-line rules), without a window,
  // and answers once the program runs. Unless the caller has those rights already, the program runs
  // in the environment the elevation gives it, not the caller's. A refused elevation (a dismissed prompt, a denied authorisation) is an error with
  // the code `elevation_cancelled_code` and the kind `cancelled`; an elevation that fails for any
  // other reason (no authentication agent, no authority to ask) is an error whose text is the
  // elevation program's own message.
  [[nodiscard]] virtual Result<std::unique_ptr<Process>> launch_elevated(std::string_view program,
                                                                         std::string_view working_folder,
                                                                         std::string_view parameters) = 0;
  // Starts `program` as an ordinary child in `working_folder` with `arguments` (after the program
  // name), inheriting the standard handles and the environment.
  [[nodiscard]] virtual Result<std::unique_ptr<Process>> start(std::string_view program, std::string_view working_folder,
                                                               std::span<const std::string> arguments) = 0;
};

// The platform's real programs (the program-files roots under WRENPORT_SYSTEM_ROOT when set).
[[nodiscard]] std::unique_ptr<Programs> make_system_programs();

}  // namespace wren::os
