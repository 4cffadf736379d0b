#pragma once

// Thin wrappers over the file calls that the Linux layer's own state files use (the COM name
// database, the pair registry, lock files). Each turns -1/errno into an error value.

#include <sys/types.h>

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

}  // namespace wren::os
