#pragma once

// The relay of a virtual null-modem pair: two pseudo-terminals wired to each other, so that what
// a program writes to one endpoint another program reads from the other, in order. A slow reader
// holds the writer back (nothing is dropped); each endpoint can be opened again after its users
// closed it; each has a stable device path (a link to the pty that is replaced in one step).
//
// The relay runs in its own process, as root, until it is sent SIGTERM or SIGINT. It holds the
// pair's relay lock (an exclusive flock) for as long as it runs, so other processes can tell
// whether the pair is present. Besides the calling thread, which watches the endpoints being
// opened and closed, it runs one copying thread per direction, stopped and joined before it
// returns; it takes SIGUSR1 (a handler that does nothing) to interrupt their blocking reads and
// writes, so the process must not use that signal otherwise.

#include <sys/types.h>

#include <string>

#include "os/error.hpp"

namespace wren::os {

struct RelaySetup {
  std::string link_a;     // the device paths to create
  std::string link_b;
  std::string lock_path;  // taken before anything else, held until the end
  std::string pid_path;   // the relay's process id, for whoever stops it
  uid_t owner = 0;        // who may open the endpoints (besides root)
  gid_t group = 0;
};

// Runs the relay. Once both device paths exist it writes one byte to `ready_fd` and closes it.
// Returns when it was told to stop (success, after removing its device paths) or when setting up
// failed.
[[nodiscard]] Result<void> run_pty_relay(const RelaySetup& setup, int ready_fd);

}  // namespace wren::os
