#pragma once

// The test's thread in a mount namespace of its own, where /tmp is an empty file system and the
// users' runtime folders are hidden behind an empty one, as on a machine without them; what the
// test makes there goes with the namespace, and the processes it starts inherit that view. Made
// before anything of the test's that lies in /tmp.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace wren::testing {

class PrivateTemporaryFolders {
 protected:
  PrivateTemporaryFolders() {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) {
      unavailable_ = "needs root to make a mount namespace and files of another user";
      return;
    }
    original_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    cwd_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (original_ < 0 || cwd_ < 0 || ::unshare(CLONE_NEWNS) != 0) {
      unavailable_ = std::string("cannot make a mount namespace: ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    // A build folder in /tmp is bound back into the empty /tmp, so the built programs can be started.
    const fs::path build = WREN_BINARY_DIR;
    const bool build_in_tmp = build.lexically_normal().string().starts_with("/tmp/");
    const int build_fd = build_in_tmp ? ::open(build.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0 ||
        (fs::is_directory("/run/user") && ::mount("tmpfs", "/run/user", "tmpfs", 0, "mode=755") != 0)) {
      unavailable_ = std::string("cannot mount the private folders: ") + std::strerror(errno);
    } else if (build_in_tmp) {
      std::error_code made;
      fs::create_directories(build, made);
      const std::string source = "/proc/self/fd/" + std::to_string(build_fd);
      if (build_fd < 0 || made || ::mount(source.c_str(), build.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        unavailable_ = std::string("cannot show the build folder in the private /tmp: ") + std::strerror(errno);
      }
    }
    if (build_fd >= 0) ::close(build_fd);
  }
  ~PrivateTemporaryFolders() {
    if (entered_) {
      EXPECT_EQ(::setns(original_, CLONE_NEWNS), 0) << std::strerror(errno);
      EXPECT_EQ(::fchdir(cwd_), 0) << std::strerror(errno);
    }
    for (const int fd : {original_, cwd_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Why the private folders could not be made; empty when they were.
  std::string unavailable_;

 private:
  int original_ = -1;
  int cwd_ = -1;
  bool entered_ = false;
};

}  // namespace wren::testing
