#pragma once

// Finding and starting the companion program `tapline` with administrator rights, for the
// provisioning of virtual pairs and the elevated capture bridge. What the command line says, how
// long to wait and what the exit code means belong to the callers.
//
// Threads: any thread; both calls block (`launch_elevated` for as long as the elevation prompt is
// open), so callers run them on a blocking worker.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "os/error.hpp"
#include "os/programs.hpp"

namespace wren {

inline constexpr std::string_view helper_missing_text =
    "The USBPcap capture helper is missing. Use the complete portable package.";

// The path of `tapline`: in the portable package folder "Wrenport" when its marker "portable" is
// a file there, otherwise beside the running executable; the missing text when it is not a file
// where it is looked for, or the system's text when the executable's own path cannot be had.
[[nodiscard]] Result<std::string> helper_executable_path(os::Programs& programs);

// Starts `program` elevated with the command-line tail `parameters`, in the program's folder,
// holding the program file open for reading across the launch. The error keeps the system's
// code: `os::elevation_cancelled_code` (1223) when the user refused the prompt.
[[nodiscard]] std::expected<std::unique_ptr<os::Process>, os::Error> launch_elevated(os::Programs& programs,
                                                                                    std::string_view program,
                                                                                    std::string_view parameters);

}  // namespace wren
