// The portable marker file as a user (or a broken copy) may have left it beside the program: its
// text decides the web runtime or stops start-up with a box. Whatever it holds, start-up either
// stops or runs portable with the package's Data folder; the fixed runtime's folder is handed to
// the web runtime only in fixed mode, and evergreen mode needs the word in the marker.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/startup.hpp"
#include "scratch_folder.hpp"

namespace {

namespace fs = std::filesystem;

// The package folder with an installed fixed web runtime in it.
struct Package {
  Package() {
    const fs::path runtime = folder.path() / "Wrenport" / "WebView2";
    fs::create_directories(runtime);
    std::ofstream(runtime / wren::fixed_runtime_program) << "helper";
  }
  wren::fuzz::ScratchFolder folder{"wren-marker-fuzz"};
};

const fs::path& package_folder() {
  static const Package package;
  return package.folder.path();
}

// The program lies in the package folder; an installed web runtime is there; the environment is
// only recorded.
class PackageRuntime final : public wren::os::WebRuntime {
 public:
  std::optional<std::string> fixed_runtime;

  wren::os::Result<fs::path> executable_path() override { return package_folder() / "wren_port"; }
  wren::os::Result<std::string> installed_runtime_version() override { return std::string("2.50.0"); }
  wren::os::Result<void> set_environment_variable(std::string_view name, std::string_view value) override {
    if (name != wren::fixed_runtime_variable) std::abort();
    fixed_runtime = std::string(value);
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path package = package_folder() / "Wrenport";
  std::ofstream(package / "portable", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  fs::remove_all(package / "Data");

  PackageRuntime runtime;
  const wren::PortableSetup setup = wren::prepare_portable_runtime(runtime);
  if (std::holds_alternative<wren::NotPortable>(setup)) std::abort();
  const auto* portable = std::get_if<wren::Portable>(&setup);
  if (!portable) {
    if (runtime.fixed_runtime) std::abort();  // a refused marker changes nothing
    return 0;
  }
  if (portable->data_folder != package / "Data" || !fs::is_directory(portable->data_folder)) std::abort();
  const bool evergreen = std::string_view(reinterpret_cast<const char*>(data), size).find("evergreen") !=
                         std::string_view::npos;
  if (runtime.fixed_runtime ? *runtime.fixed_runtime != (package / "WebView2").string() : !evergreen) std::abort();
  return 0;
}
