#include "os/provisioning_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
  explicit FlockLocks(std::string folder) : folder_(std::move(folder)) {}

  Result<std::unique_ptr<LockHandle>> open(std::string_view name) override {
    if (name.starts_with("Local\\")) name.remove_prefix(6);
    if (name.empty() || name.find('/') != std::string_view::npos || name.front() == '.') {
      return std::unexpected(error_from_errno(EINVAL));
    }
    if (auto made = make_folders(folder_, 0755); !made) return std::unexpected(made.error());
    const std::string path = folder_ + "/" + std::string(name) + ".lock";
    // Never through a link: whoever could plant one would choose the file we lock.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) return std::unexpected(last_error());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error());
    if (!S_ISREG(info.st_mode)) return std::unexpected(error_from_errno(EINVAL));
    return std::unique_ptr<LockHandle>(std::make_unique<FlockHandle>(std::move(fd)));
  }

 private:
  std::string folder_;
};

}  // namespace

std::unique_ptr<ProvisioningLocks> make_system_provisioning_locks() {
  return std::make_unique<FlockLocks>(lock_folder(system_root_from_environment()));
}

}  // namespace wren::os
