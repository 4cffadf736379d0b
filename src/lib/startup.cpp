/*
 * Decides at start-up whether the program runs from a portable package beside its executable, and
 * prepares that package's web runtime and data folder. prepare_portable_runtime reads the marker
 * file through read_whole_file, trims it with trimmed_marker_text, and picks the fixed or the
 * installed runtime from the result. Every failure becomes a StartupError kind, which
 * show_startup_error later turns into a message box. The only state it changes is one environment
 * variable and the Data folder.
 */
#include "lib/startup.hpp"

#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/text.hpp"

namespace wren {

namespace fs = std::filesystem;

std::string_view web_runtime_download_url() {
  return "https://developer.microsoft.com/en-us/microsoft-edge/webview2/";
}

namespace {

constexpr std::string_view portable_executable_name = "wrenport";

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only A to Z are folded, so other bytes must match exactly: "WRENPORT" matches
  // portable_executable_name, but "wrenport.exe" does not, because the filename keeps its
  // extension.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Follows links, like a test for "is a file" that a folder fails.
bool is_file(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // A failed status query, such as a missing path or one that cannot be reached, counts as not a
  // file rather than as an error.
  return !error && fs::exists(status) && !fs::is_directory(status);
}

// The whole file, or nothing when it is missing, a folder or cannot be read.
std::optional<std::string> read_whole_file(const fs::path& path) {
  if (!is_file(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) text.append(chunk, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return text;
}

// The Unicode White_Space property. A byte order mark (U+FEFF) is not white space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The marker's text without leading and trailing white space; nothing when it is not UTF-8.
std::optional<std::string> trimmed_marker_text(std::string_view text) {
  // Each decoded point carries its byte range in text, so the trimmed result is cut from the
  // original bytes rather than re-encoded.
  const auto points = decode_utf8(text);
  if (!points) return std::nullopt;
  std::size_t first = 0;
  std::size_t last = points->size();
  while (first < last && is_white_space((*points)[first].value)) ++first;
  while (last > first && is_white_space((*points)[last - 1].value)) --last;
  // A marker that is empty or all white space gives an empty mode, which the caller treats like
  // "fixed".
  if (first == last) return std::string();
  return std::string(text.substr((*points)[first].begin, (*points)[last - 1].end - (*points)[first].begin));
}

}  // namespace

PortableSetup prepare_portable_runtime(os::WebRuntime& runtime) {
  const auto executable = runtime.executable_path();
  // An executable at a root, whose parent is itself, has no folder beside it, so operation stays
  // installed.
  if (!executable || !executable->has_parent_path() || executable->parent_path() == *executable) return NotPortable{};

  const fs::path package = executable->parent_path() / "Wrenport";
  const fs::path marker = package / "portable";

  const bool portable_by_name = equals_ascii_case_insensitive(executable->filename().string(), portable_executable_name);
  // A portable name without a marker still continues, and then fails as PackageIncomplete because
  // the marker cannot be read.
  if (!portable_by_name && !is_file(marker)) return NotPortable{};

  const auto content = read_whole_file(marker);
  if (!content) return StartupError{StartupErrorKind::PackageIncomplete};
  const auto mode = trimmed_marker_text(*content);
  if (!mode) return StartupError{StartupErrorKind::PackageIncomplete};

  // The comparison is exact after trimming, so "Fixed" falls to the last branch and is refused.
  if (mode->empty() || *mode == "fixed") {
    const fs::path fixed_runtime = package / "WebView2";
    if (!is_file(fixed_runtime / fixed_runtime_program)) return StartupError{StartupErrorKind::PackageIncomplete};
    if (!runtime.set_environment_variable(fixed_runtime_variable, fixed_runtime.string())) {
      return StartupError{StartupErrorKind::PackageIncomplete};
    }
  } else if (*mode == "evergreen") {
    if (!runtime.installed_runtime_version()) return StartupError{StartupErrorKind::EvergreenRuntimeUnavailable};
  } else {
    return StartupError{StartupErrorKind::PackageIncomplete};
  }

  const fs::path data = package / "Data";
  std::error_code error;
  fs::create_directories(data, error);
  // The is_directory check confirms that a folder really stands at the path, whatever
  // create_directories reported.
  if (error || !fs::is_directory(data, error)) return StartupError{StartupErrorKind::DataFolderUnavailable};
  return Portable{data};
}

void show_startup_error(os::Desktop& desktop, StartupErrorKind kind) {
  // A value outside the three kinds matches no case and shows nothing.
  switch (kind) {
    case StartupErrorKind::PackageIncomplete:
      return desktop.show_error_box(
          "Wrenport portable setup",
          "Extract the full ZIP to a writable local folder and keep the Wrenport folder beside the executable.");
    case StartupErrorKind::DataFolderUnavailable:
      return desktop.show_error_box(
          "Wrenport portable setup",
          "Wrenport could not create the portable Data folder. Move the complete package to a writable local folder.");
    case StartupErrorKind::EvergreenRuntimeUnavailable:
      return desktop.show_error_box(
          "Wrenport requires WebView2",
          std::string("Microsoft Edge WebView2 Evergreen Runtime is unavailable. Install it from Microsoft, then "
                      "reopen Wrenport.\n\n") +
              std::string(web_runtime_download_url()));
  }
}

}  // namespace wren
