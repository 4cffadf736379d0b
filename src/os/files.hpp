#pragma once

// Files and folders as the recording writer and the session file need them. Paths are the file
// system's bytes; a path holding a NUL names no file and is refused (EINVAL). Every call may be made from any thread; an open `File` is used by one thread at a
// time. Failures carry the system's code, kind and text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "os/error.hpp"

namespace wren::os {

// An open file; closed when dropped (without forcing its data to disk).
class File {
 public:
  virtual ~File() = default;

  // Writes all of `bytes` at the current position, straight to the system (no buffering layer).
  // On failure a prefix of `bytes` may have been written.
  [[nodiscard]] virtual Result<void> write_all(std::string_view bytes) = 0;
  // Forces the data written so far to the disk.
  [[nodiscard]] virtual Result<void> sync() = 0;
  // Cuts the file back to its first `size` bytes and moves the position there.
  [[nodiscard]] virtual Result<void> truncate(std::uint64_t size) = 0;
  // Reads from the current position to the end of the file, but at most `max` bytes.
  [[nodiscard]] virtual Result<std::string> read_up_to(std::size_t max) = 0;
};

class Files {
 public:
  virtual ~Files() = default;

  // The absolute form of an existing path with every link resolved (relative paths start at the
  // current folder).
  [[nodiscard]] virtual Result<std::string> canonical_path(std::string_view path) = 0;
  // Creates a new folder; `already_exists` when the name is taken.
  [[nodiscard]] virtual Result<void> create_folder(std::string_view path) = 0;
  // Removes a folder; fails unless it is empty.
  [[nodiscard]] virtual Result<void> remove_empty_folder(std::string_view path) = 0;
  // Creates a new file for reading and writing, shared with other openers; an existing file of
  // that name is never opened or changed (`already_exists`).
  [[nodiscard]] virtual Result<std::unique_ptr<File>> create_new_file(std::string_view path) = 0;
  // Opens an existing file for reading; others may keep reading, writing or deleting it. A pipe,
  // a device node or a socket is refused at once, without being opened (`special_file`).
  [[nodiscard]] virtual Result<std::unique_ptr<File>> open_for_reading(std::string_view path) = 0;
  // Moves the file `from` over `to` in one step, replacing a file that `to` names; the moved file
  // takes the permissions of the file it replaces. When `to` names a pipe, a device node or a
  // socket, nothing is moved (`special_file`).
  [[nodiscard]] virtual Result<void> rename_over(std::string_view from, std::string_view to) = 0;
  [[nodiscard]] virtual Result<void> remove_file(std::string_view path) = 0;
};

// The platform's real file system.
[[nodiscard]] std::unique_ptr<Files> make_system_files();

}  // namespace wren::os
