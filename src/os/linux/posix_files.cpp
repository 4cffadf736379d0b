#include "os/linux/posix_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace wren::os {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error last_error() { return error_from_errno(errno); }

std::string parent_folder(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<void> adopt_folder_owner(int fd, const std::string& folder) {
  if (::geteuid() != 0) return {};
  struct stat owner {};
  struct stat self {};
  if (::stat(folder.c_str(), &owner) != 0 || ::fstat(fd, &self) != 0) return std::unexpected(last_error());
  if (owner.st_uid == self.st_uid && owner.st_gid == self.st_gid) return {};
  if (::fchown(fd, owner.st_uid, owner.st_gid) != 0) return std::unexpected(last_error());
  return {};
}

Result<void> make_folders(const std::string& path, mode_t mode) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && part.back() != '/') {
      if (::mkdir(part.c_str(), mode) == 0) {
        Fd made(::open(part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made.valid()) return std::unexpected(last_error());
        if (auto adopted = adopt_folder_owner(made.get(), parent_folder(part)); !adopted) return adopted;
      } else if (errno != EEXIST) {
        return std::unexpected(last_error());
      }
    }
    if (slash == std::string::npos) return {};
  }
}

Result<std::string> read_whole_file(const std::string& path, bool* missing) {
  if (missing != nullptr) *missing = false;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      if (missing != nullptr) *missing = true;
      return std::string();
    }
    return std::unexpected(last_error());
  }
  std::string data;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return data;
    data.append(chunk, static_cast<std::size_t>(n));
  }
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> replace_file(const std::string& path, std::string_view data, mode_t mode) {
  const std::string temporary = path + ".new";
  {
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.valid()) return std::unexpected(last_error());
    if (auto adopted = adopt_folder_owner(fd.get(), parent_folder(path)); !adopted) return adopted;
    if (auto written = write_all(fd.get(), data); !written) return written;
    if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace wren::os
