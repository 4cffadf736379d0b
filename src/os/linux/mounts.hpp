#pragma once

// The mounts this process sees, as /proc/self/mountinfo lists them. Any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace wren::os {

struct Mount {
  std::uint64_t id = 0;
  // The folder of the file system mounted there ("/" for its root).
  std::string root;
  std::filesystem::path mount_point;
  std::string type;
};

// Every mount, in mountinfo's order; none where it cannot be read.
[[nodiscard]] std::vector<Mount> mounts();

}  // namespace wren::os
