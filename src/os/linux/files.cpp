/*
 * Gives the program's Files and File interfaces their POSIX form. Every path is first checked for
 * an embedded NUL, then passed to the matching system call, and failures come back as Error built
 * from errno. Opened files are SystemFile objects that own their descriptor and close it when
 * destroyed. Reading refuses anything but regular files, folders being turned away only when
 * opened. Replacing a file carries the replaced file's permission bits over to the new one.
 */
#include "os/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace wren::os {

namespace {

Error last_error() { return error_from_errno(errno); }

class SystemFile final : public File {
 public:
  explicit SystemFile(int fd) : fd_(fd) {}
  SystemFile(const SystemFile&) = delete;
  SystemFile& operator=(const SystemFile&) = delete;
  // Close errors are not reported, so sync is where write-back failures can surface.
  ~SystemFile() override { ::close(fd_); }

  Result<void> write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      // A short write leaves the rest of the view for the next round, and EINTR retries the same
      // bytes.
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Result<void> sync() override {
    if (::fsync(fd_) != 0) return std::unexpected(last_error());
    return {};
  }

  Result<void> truncate(std::uint64_t size) override {
    const auto length = static_cast<off_t>(size);
    // The offset moves to the new end, so later writes continue there rather than leaving a hole
    // at the old position.
    if (::ftruncate(fd_, length) != 0 || ::lseek(fd_, length, SEEK_SET) < 0) return std::unexpected(last_error());
    return {};
  }

  Result<std::string> read_up_to(std::size_t max) override {
    std::string data;
    // Each read asks for a chunk starting at 64 KiB and doubling up to 4 MiB. With max 200 KiB the
    // reads ask for 64, then 128, then the remaining 8 KiB.
    std::size_t chunk = 64 * 1024;
    while (data.size() < max) {
      const std::size_t want = std::min(chunk, max - data.size());
      const std::size_t old = data.size();
      data.resize(old + want);
      const ssize_t n = ::read(fd_, data.data() + old, want);
      if (n < 0) {
        // Shrinking back keeps a failed read from leaving unfilled bytes in data.
        data.resize(old);
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      data.resize(old + static_cast<std::size_t>(n));
      // Zero bytes means end of file, so fewer than max bytes may come back.
      if (n == 0) break;
      chunk = std::min<std::size_t>(chunk * 2, 4 * 1024 * 1024);
    }
    return data;
  }

 private:
  int fd_;
};

// The system reads a path up to its first NUL: a path that holds one would name another file.
Result<std::string> system_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(error_from_errno(EINVAL));
  return std::string(path);
}

bool is_special(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode); }

Error special_file() {
  Error error = error_from_errno(EINVAL);
  error.kind = ErrorKind::special_file;
  return error;
}

Result<int> open_descriptor(const std::string& path, int flags) {
  int fd;
  do {
    // 0666 is narrowed by the process umask and matters only when O_CREAT makes the file.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

class SystemFiles final : public Files {
 public:
  Result<std::string> canonical_path(std::string_view path) override {
    const auto name = system_path(path);
    if (!name) return std::unexpected(name.error());
    char* resolved = ::realpath(name->c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(last_error());
    std::string result(resolved);
    std::free(resolved);
    return result;
  }

  Result<void> create_folder(std::string_view path) override {
    const auto name = system_path(path);
    if (!name) return std::unexpected(name.error());
    if (::mkdir(name->c_str(), 0777) != 0) return std::unexpected(last_error());
    return {};
  }

  Result<void> remove_empty_folder(std::string_view path) override {
    const auto name = system_path(path);
    if (!name) return std::unexpected(name.error());
    if (::rmdir(name->c_str()) != 0) return std::unexpected(last_error());
    return {};
  }

  Result<std::unique_ptr<File>> create_new_file(std::string_view path) override {
    const auto name = system_path(path);
    if (!name) return std::unexpected(name.error());
    // O_EXCL fails with EEXIST when anything is at the path, a dangling link included, so nothing
    // is overwritten.
    auto fd = open_descriptor(*name, O_RDWR | O_CREAT | O_EXCL);
    if (!fd) return std::unexpected(fd.error());
    return std::make_unique<SystemFile>(*fd);
  }

  Result<std::unique_ptr<File>> open_for_reading(std::string_view path) override {
    // Opening a pipe waits for a writer and opening a device acts on it (a pty master is made, a
    // serial line raises DTR), so such a path is looked at first. O_NONBLOCK covers a path that
    // was swapped for one in between; a regular file reads the same with it.
    const auto name = system_path(path);
    if (!name) return std::unexpected(name.error());
    struct stat info {};
    if (::stat(name->c_str(), &info) != 0) return std::unexpected(last_error());
    if (is_special(info.st_mode)) return std::unexpected(special_file());
    auto fd = open_descriptor(*name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return std::unexpected(fd.error());
    auto file = std::make_unique<SystemFile>(*fd);  // closes the descriptor on every way out
    // This check on the descriptor itself is what catches a swap; the stat before only avoids
    // opening a special file in the usual case.
    if (::fstat(*fd, &info) != 0) return std::unexpected(last_error());
    if (is_special(info.st_mode)) return std::unexpected(special_file());
    return file;
  }

  Result<void> rename_over(std::string_view from, std::string_view to) override {
    const auto source = system_path(from);
    if (!source) return std::unexpected(source.error());
    const auto target = system_path(to);
    if (!target) return std::unexpected(target.error());
    struct stat replaced {};
    // A missing target is fine: rename then creates it.
    if (::stat(target->c_str(), &replaced) == 0) {
      // A device, pipe or other special target is refused before anything changes.
      if (is_special(replaced.st_mode)) return std::unexpected(special_file());
      // A file system without permission bits (FAT) refuses this; the file then has what that
      // file system gives every file.
      if (S_ISREG(replaced.st_mode)) (void)::chmod(source->c_str(), replaced.st_mode & 0777);
    }
    // rename replaces the target in one step on the same file system and fails with EXDEV across
    // file systems.
    if (::rename(source->c_str(), target->c_str()) != 0) return std::unexpected(last_error());
    return {};
  }

  Result<void> remove_file(std::string_view path) override {
    const auto name = system_path(path);
    if (!name) return std::unexpected(name.error());
    if (::unlink(name->c_str()) != 0) return std::unexpected(last_error());
    return {};
  }
};

}  // namespace

std::unique_ptr<Files> make_system_files() { return std::make_unique<SystemFiles>(); }

}  // namespace wren::os
