#pragma once

// The start-up decisions of wren_port that come before any window: installed or portable
// operation, which web runtime the window will use, and the error boxes of an incomplete portable
// package. The portable package lies beside the executable:
//
//   Wrenport/portable   marker file: its presence (or the executable's name) selects portable
//                       operation, its trimmed text selects the web runtime
//   Wrenport/WebView2   a fixed runtime: the web runtime's helper programs
//   Wrenport/Data       created at start-up; the window's web data

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <variant>

#include "os/desktop.hpp"
#include "os/web_runtime.hpp"

namespace wren {

enum class StartupErrorKind : std::uint8_t {
  PackageIncomplete = 0,             // marker unreadable or unknown, or the fixed runtime missing
  DataFolderUnavailable = 1,         // the Data folder cannot be created
  EvergreenRuntimeUnavailable = 2,   // "evergreen" asked for, but the installed runtime is unusable
};

// Installed operation: nothing was tested or changed.
struct NotPortable {
  bool operator==(const NotPortable&) const = default;
};
// Portable operation: the window keeps its web data in `data_folder`.
struct Portable {
  std::filesystem::path data_folder;
  bool operator==(const Portable&) const = default;
};
// Start-up must stop after showing the box for `kind`.
struct StartupError {
  StartupErrorKind kind;
  bool operator==(const StartupError&) const = default;
};
using PortableSetup = std::variant<NotPortable, Portable, StartupError>;

// The file whose presence marks a complete fixed runtime, and the environment variable through
// which the web runtime is told to start its helper programs from that folder.
inline constexpr std::string_view fixed_runtime_program = "WebKitWebProcess";
inline constexpr std::string_view fixed_runtime_variable = "WEBKIT_EXEC_PATH";

// The build-time address of the web runtime's download page, quoted in the evergreen error box.
[[nodiscard]] std::string_view web_runtime_download_url();

// Decides between installed and portable operation. May set `fixed_runtime_variable` and create
// the Data folder; shows nothing. Call on the main thread while no other thread of the process
// runs (it changes the environment).
[[nodiscard]] PortableSetup prepare_portable_runtime(os::WebRuntime& runtime);

// Shows the error box for `kind` (no owner, OK button, error icon) and returns once it is closed.
void show_startup_error(os::Desktop& desktop, StartupErrorKind kind);

}  // namespace wren
