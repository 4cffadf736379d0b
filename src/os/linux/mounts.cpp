/*
 * Reads /proc/self/mountinfo one line at a time into Mount records. The id, root and mount point
 * come from before the " - " separator, and the file-system type comes after it. A line that lacks
 * the separator or any of these fields is skipped.
 */
#include "os/linux/mounts.hpp"

#include <fstream>
#include <sstream>

namespace wren::os {

std::vector<Mount> mounts() {
  std::vector<Mount> found;
  // id parent major:minor root mount-point options [optional fields] - type source ...
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream fields(line.substr(0, dash));
    std::istringstream tail(line.substr(dash + 3));
    Mount mount;
    std::string parent, device, mount_point;
    // The parent and device fields are read only to step past them to the root and mount point.
    if (!(fields >> mount.id >> parent >> device >> mount.root >> mount_point) || !(tail >> mount.type)) continue;
    mount.mount_point = mount_point;
    found.push_back(std::move(mount));
  }
  return found;
}

}  // namespace wren::os
