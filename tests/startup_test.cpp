/*
 * Tests the startup decision between installed and portable operation, based on the executable's
 * name and a marker called portable in a Wrenport folder beside it. In portable operation the
 * decision also picks the web runtime and where the Data folder goes. A scripted platform supplies
 * the executable path and the installed runtime's answer, records any environment variables set,
 * and fails the test on any query that was not scripted. Each table case arranges the package in a
 * temporary directory, then checks the returned setup, the single variable set for a fixed
 * runtime, and whether Data was created. The error boxes are checked through a fake desktop.
 */
#include "lib/startup.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

#include "fakes/fake_desktop.hpp"
#include "support/test_support.hpp"

namespace wren {
namespace {

namespace fs = std::filesystem;

// Scripted platform: the executable path, the installed runtime's answer, and a record of the
// environment. Asking for the runtime version when no answer was scripted fails the test (the
// logic must not query the runtime outside "evergreen" mode).
class FakeWebRuntime final : public os::WebRuntime {
 public:
  // If a field is left empty, querying it records a failure, so each case shows which queries the
  // logic was allowed to make.
  std::optional<os::Result<fs::path>> executable;
  std::optional<os::Result<std::string>> version;
  // std::less<> lets the map be searched with a string_view without building a string.
  std::map<std::string, std::string, std::less<>> environment;

  os::Result<fs::path> executable_path() override {
    if (!executable) {
      ADD_FAILURE() << "unexpected executable path query";
      return std::unexpected(os::error_with_text("unscripted"));
    }
    return *executable;
  }
  os::Result<std::string> installed_runtime_version() override {
    if (!version) {
      ADD_FAILURE() << "unexpected runtime version query";
      return std::unexpected(os::error_with_text("unscripted"));
    }
    return *version;
  }
  // insert_or_assign keeps one value per name, so the size check in the test counts distinct
  // variables.
  os::Result<void> set_environment_variable(std::string_view name, std::string_view value) override {
    environment.insert_or_assign(std::string(name), std::string(value));
    return {};
  }
};

// Placed before the marker's text in the byte_order_mark_not_trimmed case.
const std::string bom = "\xEF\xBB\xBF";

// not_asked leaves version unset, so any runtime query fails the test; missing scripts an error
// answer.
enum class Runtime { not_asked, available, missing };

struct Case {
  const char* name;
  const char* executable;
  std::function<void(const fs::path& package)> arrange;
  Runtime runtime;
  PortableSetup expected;  // Portable's folder is filled in by the test
  // When true, exactly one variable must be set, pointing at the package's runtime folder.
  bool expect_fixed_variable;
};

// Writes the marker's exact bytes and creates the package folder first.
void marker(const fs::path& package, std::string_view text) {
  fs::create_directories(package);
  testing::write_file(package / "portable", text);
}

// An empty file with the runtime program's name is enough for the fixed cases; a folder with that
// name is refused.
void fixed_runtime(const fs::path& package) {
  fs::create_directories(package / "WebView2");
  testing::write_file(package / "WebView2" / std::string(fixed_runtime_program), "");
}

const StartupError incomplete{StartupErrorKind::PackageIncomplete};

class PrepareStartup : public ::testing::TestWithParam<Case> {};

TEST_P(PrepareStartup, DecidesOperationAndRuntime) {
  const Case& c = GetParam();
  testing::TempDir dir;
  const fs::path package = dir.path() / "Wrenport";
  // Cases without arrange leave the package folder absent, which the last check relies on.
  if (c.arrange) c.arrange(package);

  FakeWebRuntime runtime;
  runtime.executable = dir.path() / c.executable;
  if (c.runtime == Runtime::available) runtime.version = std::string("2.50.6");
  if (c.runtime == Runtime::missing) runtime.version = std::unexpected(os::error_with_text("no runtime"));

  PortableSetup expected = c.expected;
  // The table's Portable value is empty, so it is replaced with the package's Data path, which
  // only the test knows.
  if (std::holds_alternative<Portable>(expected)) expected = Portable{package / "Data"};
  // Noted before the call, so a case that ends without Portable is only checked for not creating
  // Data when Data was absent to begin with.
  const bool had_data = fs::exists(package / "Data");

  EXPECT_EQ(prepare_portable_runtime(runtime), expected);

  if (c.expect_fixed_variable) {
    ASSERT_EQ(runtime.environment.size(), 1u);
    EXPECT_EQ(runtime.environment[std::string(fixed_runtime_variable)], (package / "WebView2").string());
  } else {
    EXPECT_TRUE(runtime.environment.empty());
  }
  if (std::holds_alternative<Portable>(expected)) {
    EXPECT_TRUE(fs::is_directory(package / "Data"));
  } else if (!had_data) {
    EXPECT_FALSE(fs::exists(package / "Data"));
  }
  if (!c.arrange) {
    EXPECT_FALSE(fs::exists(package)) << "installed operation must not create the package folder";
  }
}

// Taken together, the cases set these rules. Without a marker file, an executable named wrenport
// in any case (for example WRENPORT or WrenPort) is an incomplete package, while any other name,
// even wrenport2, means installed operation. A marker's text is trimmed of white space, and empty
// text means fixed. Only lowercase fixed or evergreen is accepted; anything else, including text
// that is not valid UTF-8, is incomplete.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareStartup,
    ::testing::Values(
        Case{"no_marker_other_name", "wren_port", nullptr, Runtime::not_asked, NotPortable{}, false},
        Case{"no_marker_similar_name", "wrenport2", nullptr, Runtime::not_asked, NotPortable{}, false},
        Case{"portable_name_upper_case_without_marker", "WRENPORT", nullptr, Runtime::not_asked, incomplete, false},
        Case{"portable_name_needs_marker_even_with_runtime", "WrenPort", fixed_runtime, Runtime::not_asked, incomplete,
             false},
        Case{"folder_as_marker_other_name", "wren_port",
             [](const fs::path& p) { fs::create_directories(p / "portable"); }, Runtime::not_asked, NotPortable{},
             false},
        Case{"folder_as_marker_portable_name", "wrenport",
             [](const fs::path& p) { fs::create_directories(p / "portable"); }, Runtime::not_asked, incomplete, false},
        Case{"fixed_with_blank_and_line_break", "wren_port",
             [](const fs::path& p) { marker(p, " fixed\r\n"), fixed_runtime(p); }, Runtime::not_asked, Portable{},
             true},
        Case{"empty_marker_is_fixed", "wren_port", [](const fs::path& p) { marker(p, ""), fixed_runtime(p); },
             Runtime::not_asked, Portable{}, true},
        Case{"white_space_only_is_fixed", "wrenport", [](const fs::path& p) { marker(p, "\t\n \v\f"), fixed_runtime(p); },
             Runtime::not_asked, Portable{}, true},
        Case{"capital_fixed_refused", "wren_port", [](const fs::path& p) { marker(p, "Fixed"), fixed_runtime(p); },
             Runtime::not_asked, incomplete, false},
        Case{"byte_order_mark_not_trimmed", "wren_port",
             [](const fs::path& p) { marker(p, bom + "fixed"), fixed_runtime(p); }, Runtime::not_asked, incomplete,
             false},
        Case{"fixed_without_runtime", "wren_port", [](const fs::path& p) { marker(p, "fixed"); }, Runtime::not_asked,
             incomplete, false},
        Case{"fixed_runtime_program_is_a_folder", "wren_port",
             [](const fs::path& p) {
               // A folder where the program file should be does not count as the runtime.
               marker(p, "fixed");
               fs::create_directories(p / "WebView2" / std::string(fixed_runtime_program));
             },
             Runtime::not_asked, incomplete, false},
        Case{"unknown_mode", "wren_port", [](const fs::path& p) { marker(p, "stable"), fixed_runtime(p); },
             Runtime::not_asked, incomplete, false},
        Case{"marker_not_utf8", "wren_port", [](const fs::path& p) { marker(p, "fixed\xff"), fixed_runtime(p); },
             Runtime::not_asked, incomplete, false},
        Case{"marker_with_encoded_surrogate", "wren_port",
             [](const fs::path& p) { marker(p, "\xED\xA0\x80"), fixed_runtime(p); }, Runtime::not_asked, incomplete,
             false},
        Case{"evergreen_with_unicode_spaces", "wren_port",
             [](const fs::path& p) { marker(p, "\xE3\x80\x80" "evergreen\xC2\xA0\xE2\x80\xA8"); }, Runtime::available,
             Portable{}, false},
        Case{"evergreen_without_runtime", "wren_port", [](const fs::path& p) { marker(p, "evergreen"); },
             Runtime::missing, StartupError{StartupErrorKind::EvergreenRuntimeUnavailable}, false},
        Case{"evergreen_ignores_fixed_runtime", "wren_port",
             [](const fs::path& p) { marker(p, "evergreen\n"), fixed_runtime(p); }, Runtime::available, Portable{},
             false},
        Case{"marker_through_link", "wren_port",
             [](const fs::path& p) {
               // The marker is read through the link, so the linked file's evergreen text decides
               // the mode.
               fs::create_directories(p);
               testing::write_file(p / "mode.txt", "evergreen");
               fs::create_symlink(p / "mode.txt", p / "portable");
             },
             Runtime::available, Portable{}, false},
        Case{"dangling_link_as_marker", "wren_port",
             [](const fs::path& p) {
               // A link to nothing counts as no marker, so the other name gives installed
               // operation.
               fs::create_directories(p);
               fs::create_symlink(p / "gone", p / "portable");
             },
             Runtime::not_asked, NotPortable{}, false},
        Case{"file_named_data", "wren_port",
             [](const fs::path& p) { marker(p, "evergreen"), testing::write_file(p / "Data", "x"); }, Runtime::available,
             StartupError{StartupErrorKind::DataFolderUnavailable}, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A failed path query falls back to installed operation, sets nothing and reports no error.
TEST(PrepareStartupEdges, ExecutablePathUnavailableIsInstalledOperation) {
  FakeWebRuntime runtime;
  runtime.executable = std::unexpected(os::error_with_text("no /proc"));
  EXPECT_EQ(prepare_portable_runtime(runtime), PortableSetup(NotPortable{}));
  EXPECT_TRUE(runtime.environment.empty());
}

TEST(PrepareStartupEdges, ExistingDataFolderIsLeftAsItIs) {
  testing::TempDir dir;
  const fs::path package = dir.path() / "Wrenport";
  marker(package, "fixed");
  fixed_runtime(package);
  fs::create_directories(package / "Data");
  testing::write_file(package / "Data" / "kept", "web data");

  FakeWebRuntime runtime;
  runtime.executable = dir.path() / "wren_port";
  // An existing Data folder is reused and its contents are left untouched.
  EXPECT_EQ(prepare_portable_runtime(runtime), PortableSetup(Portable{package / "Data"}));
  EXPECT_EQ(testing::read_file(package / "Data" / "kept"), "web data");
}

TEST(ShowStartupError, EachKindShowsItsBox) {
  const struct {
    StartupErrorKind kind;
    std::string expected;
  } cases[] = {
      {StartupErrorKind::PackageIncomplete,
       "Wrenport portable setup|Extract the full ZIP to a writable local folder and keep the Wrenport folder beside "
       "the executable."},
      {StartupErrorKind::DataFolderUnavailable,
       "Wrenport portable setup|Wrenport could not create the portable Data folder. Move the complete package to a "
       "writable local folder."},
      {StartupErrorKind::EvergreenRuntimeUnavailable,
       "Wrenport requires WebView2|Microsoft Edge WebView2 Evergreen Runtime is unavailable. Install it from "
       "Microsoft, then reopen Wrenport.\n\n" +
           std::string(web_runtime_download_url())},
  };
  // Uses a fresh fake desktop for each kind, so each box is counted on its own. Each expected text
  // is the title and the body joined by '|'.
  for (const auto& c : cases) {
    testing::FakeDesktop desktop;
    show_startup_error(desktop, c.kind);
    const auto shown = desktop.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, "error");
    EXPECT_EQ(shown[0].text, c.expected);
  }
  // Only the scheme of the download address is checked.
  EXPECT_TRUE(web_runtime_download_url().starts_with("https://"));
}

}  // namespace
}  // namespace wren
