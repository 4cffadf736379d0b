/*
 * Lists and locates driver packages kept as .inf entries in one INF folder derived from the system
 * root. The listing collects the regular .inf files, following links, sorts them and returns them
 * as a UTF-16 list of NUL-ended names closed by an extra NUL. A location lookup resolves an
 * entry's link to find where the package lives.
 */
#include "os/driver_store.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/linux/posix_files.hpp"
#include "os/linux/system_paths.hpp"
#include "os/linux/sysfs_port_devices.hpp"
#include "os/port_devices.hpp"
#include "os/utf8.hpp"

namespace wren::os {

namespace {

// The INF folder holds one link per installed package ("oemN.inf"), pointing at the package in
// the driver store.
class FolderDriverStore final : public DriverStore {
 public:
  explicit FolderDriverStore(std::string folder) : folder_(std::move(folder)) {}

  Result<std::size_t> inf_file_list(std::span<char16_t> buffer) override {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder_.c_str());
    // A missing INF folder is not an error: it lists as empty, giving just the closing NUL.
    if (dir == nullptr && errno != ENOENT) return std::unexpected(last_error());
    if (dir != nullptr) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat info {};
        // The size test rejects a bare ".inf"; stat rather than lstat lets a link count when its
        // target is a regular file.
        if (name.size() > 4 && name.ends_with(".inf") && ::stat((folder_ + "/" + name).c_str(), &info) == 0 &&
            S_ISREG(info.st_mode)) {
          names.push_back(name);
        }
      }
      ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    std::u16string list;
    for (const auto& name : names) {
      list += utf16_from_utf8(name);
      list += u'\0';
    }
    list += u'\0';
    // An empty buffer asks for the size only. For names a.inf and b.inf the list holds 6 + 6 + 1 =
    // 13 code units.
    if (buffer.empty()) return list.size();
    if (buffer.size() < list.size()) return std::unexpected(error_from_errno(ERANGE));
    std::copy(list.begin(), list.end(), buffer.begin());
    return list.size();
  }

  Result<void> driver_store_location(std::string_view inf_name, std::span<char16_t> buffer) override {
    // A slash would let the name reach outside the INF folder.
    if (inf_name.find('/') != std::string_view::npos) return std::unexpected(error_from_errno(EINVAL));
    const std::string path = folder_ + "/" + std::string(inf_name);
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(last_error());
    const std::string location = resolved;
    std::free(resolved);
    // A package copied into the INF folder rather than linked is not in the driver store.
    if (location == path) return std::unexpected(error_from_errno(ENOENT));
    return copy_text_to_buffer(utf16_from_utf8(location), buffer);
  }

 private:
  std::string folder_;
};

}  // namespace

std::unique_ptr<DriverStore> make_system_driver_store() {
  return std::make_unique<FolderDriverStore>(inf_folder(system_root_from_environment()));
}

}  // namespace wren::os
