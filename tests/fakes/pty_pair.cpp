/*
 * Opens a pseudo-terminal master and keeps its slave's path for the code under test. Reads and
 * writes go through the master, and destruction closes it, which hangs the line up.
 */
#include "fakes/pty_pair.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace wren::testing {

PtyPair::PtyPair() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("no pty name");
  path_ = name;
}

PtyPair::~PtyPair() { hang_up(); }

void PtyPair::write(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    // An interrupted write is retried. ASSERT_GT returns from write on any other failure, so a
    // failing write never loops.
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "pty write failed";
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string PtyPair::read(std::size_t want, std::chrono::milliseconds wait) const {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{master_, POLLIN, 0};
    // Polls in 10 ms steps so the deadline is checked even when nothing arrives. A read of zero or
    // an error ends the wait early with what came so far.
    if (::poll(&entry, 1, 10) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(master_, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

void PtyPair::hang_up() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

}  // namespace wren::testing
