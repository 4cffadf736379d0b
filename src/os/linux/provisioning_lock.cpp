/*
 * Gives named exclusive locks on Linux as flock()s on files called NAME.lock, in a lock folder
 * beneath the system root taken from the environment. open() checks the name and opens the file
 * without locking it. The handle's try_take() then tries the lock once without waiting.
 */
#include "os/provisioning_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "os/linux/posix_files.hpp"
#include "os/linux/system_paths.hpp"

namespace wren::os {

namespace {

class FlockHandle final : public LockHandle {
 public:
  explicit FlockHandle(Fd fd) : fd_(std::move(fd)) {}

  // Closing the descriptor releases the lock.
  Result<TryTake> try_take() override {
    // EINTR means a signal cut the call short, so the same attempt is made again; EWOULDBLOCK
    // means another open description holds the lock.
    for (;;) {
      if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return TryTake::taken;
      if (errno == EWOULDBLOCK) return TryTake::held_elsewhere;
      if (errno != EINTR) return std::unexpected(last_error());
    }
  }

 private:
  Fd fd_;
};

class FlockLocks final : public ProvisioningLocks {
 public:
  explicit FlockLocks(std::string root) : root_(std::move(root)) {}

  Result<std::unique_ptr<LockHandle>> open(std::string_view name) override {
    // A leading "Local\\" (6 characters) is dropped, so "Local\\Setup" and "Setup" both name
    // Setup.lock.
    if (name.starts_with("Local\\")) name.remove_prefix(6);
    // Keeps the file inside the lock folder: a slash or a leading dot (as in "..") is refused with
    // EINVAL, as is a name that was only the prefix.
    if (name.empty() || name.find('/') != std::string_view::npos || name.front() == '.') {
      return std::unexpected(error_from_errno(EINVAL));
    }
    // The folders are opened again on every call, each beneath the descriptor of the one before;
    // any failure is passed back unchanged.
    auto system = open_trusted_folder(root_);
    if (!system) return std::unexpected(system.error());
    auto folder = open_folder_beneath(system->get(), lock_folder_beneath_root, 0755);
    if (!folder) return std::unexpected(folder.error());
    // Readable by root only, or whoever could open it could hold it and stop every provisioning run.
    auto fd = open_private_lock_file(folder->get(), std::string(name) + ".lock");
    if (!fd) return std::unexpected(fd.error());
    return std::unique_ptr<LockHandle>(std::make_unique<FlockHandle>(std::move(*fd)));
  }

 private:
  std::string root_;
};

}  // namespace

std::unique_ptr<ProvisioningLocks> make_system_provisioning_locks() {
  return std::make_unique<FlockLocks>(system_root_from_environment());
}

}  // namespace wren::os
