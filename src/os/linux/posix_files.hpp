#pragma once

// Thin wrappers over the file calls that the Linux layer's own state files use (the COM name
// database, the pair registry, lock files). Each turns -1/errno into an error value.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "os/error.hpp"

namespace wren::os {

// Closes a descriptor when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(-1); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd);

 private:
  int fd_ = -1;
};

[[nodiscard]] Error last_error();

// Creates `path` and its missing parents with `mode`. When the process runs as root, each folder
// it creates takes the owner of the folder that holds it, so a user's folders stay the user's.
[[nodiscard]] Result<void> make_folders(const std::string& path, mode_t mode);
// The whole file, not following a link; a missing file reads as nothing (`missing` set).
[[nodiscard]] Result<std::string> read_whole_file(const std::string& path, bool* missing = nullptr);
[[nodiscard]] Result<void> write_all(int fd, std::string_view data);
// Replaces the file in one step (a temporary beside it, synced, then renamed over it), so a reader
// never sees half of it. As root, a new file takes the owner of its folder.
[[nodiscard]] Result<void> replace_file(const std::string& path, std::string_view data, mode_t mode);
// Gives `fd` the owner of `folder` when the process runs as root and the two differ.
[[nodiscard]] Result<void> adopt_folder_owner(int fd, const std::string& folder);
// The folder part of a path ("/a/b" for "/a/b/c").
[[nodiscard]] std::string parent_folder(const std::string& path);
// The last component of a path ("c" for "/a/b/c").
[[nodiscard]] std::string last_component(const std::string& path);

// The system's own files (what the elevated tools read and write) live beneath a folder that no
// other user can change. These calls reach them one component at a time and follow no link at any
// component (a link, wherever it is met, fails with ELOOP or ENOTDIR), and every folder they pass
// beneath the starting one must be trusted: owned by root or by the process's own user, and
// writable by nobody else (a group may write only when it is root's); an untrusted one fails with
// EPERM. So neither a link nor a folder that someone else swapped in can send an open elsewhere.
// A file they open must be a regular file (EINVAL otherwise; a FIFO or a device is refused without
// waiting for its other end). `relative` is made of plain components ("var/lib/wrenport"); an empty
// component, "." or ".." fails with EINVAL. Descriptors are close-on-exec.

// The folder at the absolute `path`, following no link at any of its components; it must be
// trusted itself (the folders above it are not looked at).
[[nodiscard]] Result<Fd> open_trusted_folder(const std::string& path);
// Whether the entry `name` of the trusted folder `folder` is trusted as those folders are; a link
// never is.
[[nodiscard]] Result<bool> is_trusted_entry(int folder, const std::string& name);
// The folder `relative` beneath the trusted folder `folder`. With `create`, missing folders are made
// with that mode.
[[nodiscard]] Result<Fd> open_folder_beneath(int folder, std::string_view relative, std::optional<mode_t> create = {});
// The regular file `relative` beneath the trusted folder `folder`, opened with `flags` (an access
// mode, O_CREAT, O_EXCL, O_TRUNC) and `mode` for a new file.
[[nodiscard]] Result<Fd> open_file_beneath(int folder, std::string_view relative, int flags, mode_t mode = 0);
// The lock file `name` in the trusted folder `folder`, opened for reading and writing and made if
// missing, readable by its owner alone (a wider file left from before is tightened): flock works on
// any descriptor, so whoever could open the file could hold the lock.
[[nodiscard]] Result<Fd> open_private_lock_file(int folder, const std::string& name);
// The file `relative` of this process's own folder in procfs ("autogroup", "task/<id>/schedstat"),
// opened with `flags`, following no link: the folder is named by the process's id, not through the
// /proc/self link. `relative` is made of plain components, as above.
[[nodiscard]] Result<Fd> open_own_proc_file(std::string_view relative, int flags);
// What is left to read from `fd`; fails with EFBIG past `limit` bytes.
[[nodiscard]] Result<std::string> read_rest(int fd, std::size_t limit);
// Replaces the file `name` of the trusted folder `folder` in one step (a temporary beside it, synced,
// renamed over it). The new file has `mode` and, when given, the owner `owner`.
[[nodiscard]] Result<void> replace_file_in(int folder, const std::string& name, std::string_view data, mode_t mode,
                                           std::optional<uid_t> owner = {});
// Removes the entry `name` of `folder`: a folder with everything in it, anything else itself. Links
// are removed, never followed.
[[nodiscard]] Result<void> remove_tree_in(int folder, const std::string& name);

}  // namespace wren::os
