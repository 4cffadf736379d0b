#pragma once

// A folder of the fuzz process's own for the files a target writes each run: in memory when the
// machine has /dev/shm. Made on first use and kept until the process ends.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace wren::fuzz {

inline std::filesystem::path make_scratch_folder(std::string_view name) {
  const bool shm = std::filesystem::exists("/dev/shm");
  std::string path = std::string(shm ? "/dev/shm/" : "/tmp/") + std::string(name) + "-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) std::abort();
  return path;
}

}  // namespace wren::fuzz
