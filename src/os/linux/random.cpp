/*
 * Fills buffers from the kernel's random source through getrandom() with no flags, repeating the
 * call after short reads and interruptions until every byte is written.
 */
#include "os/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace wren::os {

namespace {

class SystemRandom final : public Random {
 public:
  Result<void> fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      // Requests above 256 bytes may come back short or be interrupted.
      const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Any other failure ends the fill with the bytes written so far left in out.
        return std::unexpected(error_from_errno(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Random> make_system_random() { return std::make_unique<SystemRandom>(); }

}  // namespace wren::os
