#pragma once

// Where the cgroup (version 2) hierarchy is mounted, as this process sees it. Any thread.

#include <filesystem>
#include <string>
#include <vector>

namespace wren::os {

struct CgroupMount {
  // The folder of the hierarchy mounted there ("/" for its root).
  std::string root;
  std::filesystem::path mount_point;
};

// The cgroup2 mounts of /proc/self/mountinfo, in its order; none where it cannot be read.
[[nodiscard]] std::vector<CgroupMount> cgroup2_mounts();

}  // namespace wren::os
