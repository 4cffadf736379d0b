/*
 * Implements the descriptor wrapper and the file helpers on raw POSIX calls, each turning -1 and
 * errno into an error value. The path-based helpers act on whole paths and, as root, give new
 * entries the owner of their folder. The descriptor-relative helpers split `relative` with
 * components_of and descend one openat at a time with O_NOFOLLOW, checking folders with `trusted`.
 * open_file_beneath builds on open_folder_beneath, and open_private_lock_file and replace_file_in
 * build on open_file_beneath.
 */
#include "os/linux/posix_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

namespace wren::os {

// Closes any descriptor already held before adopting `fd`; the destructor passes -1 so that
// nothing stays open.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Reads errno at once, so it must be called straight after the failing call, before anything else
// that could change errno.
Error last_error() { return error_from_errno(errno); }

// Examples: "a" gives ".", "/a" gives "/", "/a/b/c" gives "/a/b"; a trailing slash is not
// stripped, so "/a/b/" gives "/a/b".
std::string parent_folder(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// With no slash, npos + 1 wraps to 0 and the whole string is returned; "/a/b/" gives an empty
// string.
std::string last_component(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

namespace {

// The components of `relative`, each a plain name.
Result<std::vector<std::string>> components_of(std::string_view relative) {
  // Fails the whole path with EINVAL when any part is empty, ".", "..", or holds a NUL: "a//b",
  // "a/" and "/a" all fail, while "var/lib" gives {"var", "lib"}.
  std::vector<std::string> names;
  for (;;) {
    const std::size_t slash = relative.find('/');
    const std::string_view name = relative.substr(0, slash);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
      return std::unexpected(error_from_errno(EINVAL));
    }
    names.emplace_back(name);
    if (slash == std::string_view::npos) return names;
    relative.remove_prefix(slash + 1);
  }
}

bool trusted(const struct stat& info) {
  // The owner must be root or the effective user, group write is allowed only for group 0, and
  // others may not write. For example, 0775 with group 1000 fails, while 0755 passes.
  const bool owner_ok = info.st_uid == 0 || info.st_uid == ::geteuid();
  const bool group_ok = (info.st_mode & S_IWGRP) == 0 || info.st_gid == 0;
  return owner_ok && group_ok && (info.st_mode & S_IWOTH) == 0;
}

// One component beneath `folder`, a folder itself, which must be trusted.
Result<Fd> step_into(int folder, const std::string& name, std::optional<mode_t> create) {
  // With `create`, EEXIST is accepted so an existing folder is reused; `made` records whether this
  // call created it, and only then is the mode forced.
  bool made = false;
  if (create) {
    made = ::mkdirat(folder, name.c_str(), *create) == 0;
    if (!made && errno != EEXIST) return std::unexpected(last_error());
  }
  // O_NOFOLLOW: a link in this place is refused rather than followed.
  Fd next(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!next.valid()) return std::unexpected(last_error());
  // The mode asked for, whatever the umask: others may have to read what root makes.
  if (made && ::fchmod(next.get(), *create) != 0) return std::unexpected(last_error());
  struct stat info {};
  if (::fstat(next.get(), &info) != 0) return std::unexpected(last_error());
  // The check runs on the opened descriptor, so it judges the very folder that is returned, not
  // whatever the name points to later.
  if (!trusted(info)) return std::unexpected(error_from_errno(EPERM));
  return next;
}

}  // namespace

// Descends from "/" with O_NOFOLLOW at every component but, unlike step_into, applies `trusted`
// only to the final folder.
Result<Fd> open_trusted_folder(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::unexpected(error_from_errno(EINVAL));
  Fd folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(last_error());
  std::string_view rest(path);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Leading and trailing slashes are stripped first, so "/" or "///" leave no components and yield
  // "/" itself. A default Result holds an empty list. Inner doubled slashes still fail in
  // components_of.
  auto names = rest.empty() ? Result<std::vector<std::string>>() : components_of(rest);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    Fd next(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return std::unexpected(last_error());
    folder = std::move(next);
  }
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) return std::unexpected(last_error());
  if (!trusted(info)) return std::unexpected(error_from_errno(EPERM));
  return folder;
}

Result<bool> is_trusted_entry(int folder, const std::string& name) {
  // `name` must be exactly one plain component: "a/b", "", "." and ".." fail with EINVAL.
  if (auto checked = components_of(name); !checked || checked->size() != 1) return std::unexpected(error_from_errno(EINVAL));
  struct stat info {};
  // AT_SYMLINK_NOFOLLOW stats a link itself, so a link yields false rather than being judged by
  // its target.
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
  return !S_ISLNK(info.st_mode) && trusted(info);
}

Result<Fd> open_folder_beneath(int folder, std::string_view relative, std::optional<mode_t> create) {
  // An empty `relative` fails with EINVAL, so this never hands back a copy of `folder` itself.
  auto names = components_of(relative);
  if (!names) return std::unexpected(names.error());
  // Duplicated so that replacing or destroying `current` never closes the caller's `folder`.
  Fd current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return std::unexpected(last_error());
  for (const auto& name : *names) {
    // Each level passes through step_into's check; `create`, when given, applies to every missing
    // level.
    auto next = step_into(current.get(), name, create);
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }
  return current;
}

Result<Fd> open_file_beneath(int folder, std::string_view relative, int flags, mode_t mode) {
  // "a/b/c.txt" opens folder "a/b" beneath `folder` without creating it, then "c.txt" in it. A
  // bare "c.txt" opens directly in `folder`, which is not checked here.
  const std::size_t slash = relative.find_last_of('/');
  const std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
  Fd parent;
  if (slash != std::string_view::npos) {
    auto opened = open_folder_beneath(folder, relative.substr(0, slash));
    if (!opened) return std::unexpected(opened.error());
    parent = std::move(*opened);
  }
  // The last part is checked too, so a trailing slash (an empty name) or ".." fails with EINVAL.
  if (auto checked = components_of(name); !checked) return std::unexpected(checked.error());
  // O_NONBLOCK: a FIFO or a device answers at once, and is then refused.
  Fd file(::openat(parent.valid() ? parent.get() : folder, name.c_str(),
                   flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!file.valid()) return std::unexpected(last_error());
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(last_error());
  // A descriptor that is not a regular file is closed as `file` goes out of scope.
  if (!S_ISREG(info.st_mode)) return std::unexpected(error_from_errno(EINVAL));
  return file;
}

Result<Fd> open_private_lock_file(int folder, const std::string& name) {
  // 0600 takes effect only when the file is created, and the umask can narrow it further.
  auto fd = open_file_beneath(folder, name, O_RDWR | O_CREAT, 0600);
  if (!fd) return std::unexpected(fd.error());
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return std::unexpected(last_error());
  // An existing file with any group or other bit, such as 0644, is narrowed to 0600; 0600 or 0400
  // is left as is.
  if ((info.st_mode & 077) != 0 && ::fchmod(fd->get(), 0600) != 0) return std::unexpected(last_error());
  return fd;
}

Result<Fd> open_own_proc_file(std::string_view relative, int flags) {
  // Naming the process by number avoids the /proc/self link, and RESOLVE_NO_SYMLINKS makes openat2
  // fail on a link at any component.
  if (auto names = components_of(relative); !names) return std::unexpected(names.error());
  const std::string path = "/proc/" + std::to_string(::getpid()) + "/" + std::string(relative);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOCTTY);
  how.resolve = RESOLVE_NO_SYMLINKS;
  // openat2 is reached through syscall; where the kernel lacks it, the call fails with ENOSYS.
  Fd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
  if (!fd.valid()) return std::unexpected(last_error());
  return fd;
}

Result<std::string> read_rest(int fd, std::size_t limit) {
  std::string data;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return data;
    // The check comes before appending, so exactly `limit` bytes succeed and one more fails with
    // EFBIG.
    if (data.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(error_from_errno(EFBIG));
    data.append(chunk, static_cast<std::size_t>(n));
  }
}

Result<void> replace_file_in(int folder, const std::string& name, std::string_view data, mode_t mode,
                             std::optional<uid_t> owner) {
  // For "pairs", the data goes to "pairs.new" in the same folder, which is then renamed over
  // "pairs" in one step.
  const std::string temporary = name + ".new";
  // A temporary left by a run that died goes first, so the new one is made afresh with our owner.
  if (::unlinkat(folder, temporary.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(last_error());
  {
    // O_EXCL, after the unlink above, makes the temporary a new file every time.
    auto fd = open_file_beneath(folder, temporary, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (!fd) return std::unexpected(fd.error());
    if (owner && ::fchown(fd->get(), *owner, static_cast<gid_t>(-1)) != 0) return std::unexpected(last_error());
    // fchmod sets the exact mode whatever the umask took off at creation.
    if (::fchmod(fd->get(), mode) != 0) return std::unexpected(last_error());
    if (auto written = write_all(fd->get(), data); !written) return written;
    // Synced before the rename, so the content is on disk before the name moves to it.
    if (::fsync(fd->get()) != 0) return std::unexpected(last_error());
  }
  // The inner block has already closed the descriptor. On a failure before this, the temporary can
  // remain, and the next call's unlink removes it.
  if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

Result<void> remove_tree_in(int folder, const std::string& name) {
  // A plain unlink comes first; Linux answers EISDIR for a folder, and only then is it descended.
  // A link to a folder is removed as a link.
  if (::unlinkat(folder, name.c_str(), 0) == 0) return {};
  if (errno != EISDIR) return std::unexpected(last_error());
  Fd inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!inner.valid()) return std::unexpected(last_error());
  // The listing gets a duplicate because closedir closes its descriptor, while `inner` must stay
  // open for the removals below.
  Fd listed(::fcntl(inner.get(), F_DUPFD_CLOEXEC, 0));
  if (!listed.valid()) return std::unexpected(last_error());
  DIR* listing = ::fdopendir(listed.get());
  if (listing == nullptr) return std::unexpected(last_error());
  listed.release();  // the listing owns it now
  // Names are gathered and the listing closed before any removal, so the folder is not changed
  // while it is being read.
  std::vector<std::string> entries;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") entries.push_back(entry_name);
  }
  ::closedir(listing);
  for (const auto& entry : entries) {
    // The recursion goes as deep as the tree; the first failure stops it and leaves the rest in
    // place.
    if (auto removed = remove_tree_in(inner.get(), entry); !removed) return removed;
  }
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(last_error());
  return {};
}

Result<void> adopt_folder_owner(int fd, const std::string& folder) {
  // Without root this does nothing and succeeds. `folder` is stat'ed following links, and both uid
  // and gid are copied when either differs.
  if (::geteuid() != 0) return {};
  struct stat owner {};
  struct stat self {};
  if (::stat(folder.c_str(), &owner) != 0 || ::fstat(fd, &self) != 0) return std::unexpected(last_error());
  if (owner.st_uid == self.st_uid && owner.st_gid == self.st_gid) return {};
  if (::fchown(fd, owner.st_uid, owner.st_gid) != 0) return std::unexpected(last_error());
  return {};
}

Result<void> make_folders(const std::string& path, mode_t mode) {
  // The search starts at index 1, so for "/a/b" the prefixes are "/a" then "/a/b". Prefixes that
  // are empty or end in a slash, from doubled or trailing slashes, are skipped.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && part.back() != '/') {
      // Only a folder this call made is reopened and given its parent's owner; one that already
      // existed (EEXIST) is left as it is.
      if (::mkdir(part.c_str(), mode) == 0) {
        // Reopened with O_NOFOLLOW, so a link at that name fails rather than being followed.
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
  // Cleared first, so a caller can tell a missing file (empty, true) from an empty one (empty,
  // false).
  if (missing != nullptr) *missing = false;
  // O_NOFOLLOW covers only the last component; a link there fails with ELOOP.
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
    // write may take only part of the data; the rest goes in further calls, and EINTR retries.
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
    // Without O_EXCL, an existing "path.new" is truncated and reused with its own owner and mode;
    // adopt_folder_owner then applies as root.
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.valid()) return std::unexpected(last_error());
    if (auto adopted = adopt_folder_owner(fd.get(), parent_folder(path)); !adopted) return adopted;
    if (auto written = write_all(fd.get(), data); !written) return written;
    if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  }
  // Renaming replaces `path` in one step; after an earlier failure the temporary stays beside it.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace wren::os
