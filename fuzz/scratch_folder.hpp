#pragma once

// A folder of the fuzz process's own for the files a target writes each run: in memory when the
// machine has /dev/shm. Hold it in a static: it is made on first use and removed when the process
// exits. libFuzzer ends a crashed or interrupted run with _Exit, which removes nothing; the next
// folder of the same kind removes those whose process has ended.

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace wren::fuzz {

class ScratchFolder {
 public:
  // A folder named `kind`, the process id and a unique part.
  explicit ScratchFolder(std::string_view kind) {
    const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    const std::string prefix = std::string(kind) + "-";
    remove_abandoned(base, prefix);
    std::string path = (base / (prefix + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(path.data()) == nullptr) std::abort();
    path_ = path;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  // Removes the folders `<prefix><pid>-XXXXXX` in `base` whose process no longer runs.
  static void remove_abandoned(const std::filesystem::path& base, const std::string& prefix) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(prefix)) continue;
      const char* digits = name.data() + prefix.size();
      pid_t pid = 0;
      const auto [end, parsed] = std::from_chars(digits, name.data() + name.size(), pid);
      if (parsed != std::errc{} || pid <= 0 || *end != '-') continue;
      if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
      std::filesystem::remove_all(entry.path(), error);
    }
  }

  std::filesystem::path path_;
};

}  // namespace wren::fuzz
