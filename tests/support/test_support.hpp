#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace wren::testing {

// A fresh, empty folder under the system's temporary folder, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// Whether the process `pid` runs: present and not a zombie waiting for its reaper.
[[nodiscard]] bool process_is_alive(int pid);
// Whether the process `pid` has ended (or ends within `limit`).
[[nodiscard]] bool process_ends_within(int pid, std::chrono::milliseconds limit);
void write_file(const std::filesystem::path& path, std::string_view content);
// A listening Unix-domain socket at `path` that everyone may connect to (the folders on the way
// decide who reaches it) and whose accept does not wait; -1 when it cannot be made.
[[nodiscard]] int open_listener(const std::filesystem::path& path);

}  // namespace wren::testing
