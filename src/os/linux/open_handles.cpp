/*
 * Finds whether a character device is open by scanning /proc. char_device_of gets a device number
 * with stat. device_open_elsewhere walks each numeric /proc entry's fd folder and stats every
 * descriptor there, comparing st_rdev. It stops at the first match.
 */
#include "os/linux/open_handles.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

namespace wren::os {

namespace {

// Parses the whole name as a decimal number: "123" gives 123, while "12a", "self", "." or ".."
// give nothing, so entries that are not processes or descriptors are skipped.
std::optional<long> number_of(std::string_view name) {
  long value = 0;
  const auto [end, status] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (status != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<dev_t> char_device_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return std::nullopt;
  return info.st_rdev;
}

bool device_open_elsewhere(dev_t device, int own_fd) {
  const long self = ::getpid();
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* process = ::readdir(processes);
    if (process == nullptr) break;
    const auto pid = number_of(process->d_name);
    if (!pid) continue;
    const std::string folder = "/proc/" + std::string(process->d_name) + "/fd";
    DIR* fds = ::opendir(folder.c_str());
    if (fds == nullptr) continue;  // gone meanwhile, or not ours to look at
    while (const dirent* entry = ::readdir(fds)) {
      const auto fd = number_of(entry->d_name);
      // Only `own_fd` of this very process is passed over; the same descriptor number in another
      // process still counts.
      if (!fd || (*pid == self && *fd == own_fd)) continue;
      struct stat info {};
      // stat follows the fd link, so the device behind it is compared, not the link itself.
      if (::stat((folder + "/" + entry->d_name).c_str(), &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == device) {
        found = true;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(processes);
  return found;
}

}  // namespace wren::os
