/*
 * Reads /proc/self/mountinfo and keeps, for each line whose type after the " - " separator is
 * cgroup2, its mounted root folder and mount point; if the file cannot be opened, the loop reads
 * nothing.
 */
#include "os/linux/cgroups.hpp"

#include <fstream>
#include <sstream>

namespace wren::os {

std::vector<CgroupMount> cgroup2_mounts() {
  std::vector<CgroupMount> found;
  // mountinfo: id parent major:minor root mount-point options [optional fields] - type source ...
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos || !line.substr(dash + 3).starts_with("cgroup2 ")) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, mount_point;
    // The first three fields are read only to skip them.
    fields >> id >> parent >> device >> root >> mount_point;
    found.push_back({std::move(root), std::filesystem::path(mount_point)});
  }
  return found;
}

}  // namespace wren::os
