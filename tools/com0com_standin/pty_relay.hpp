#pragma once

// The relay of a virtual null-modem pair: two pseudo-terminals wired to each other, so that what
// a program writes to one endpoint another program reads from the other, in order. While both
// endpoints are open a slow reader holds the writer back (nothing is dropped). While an endpoint
// has nobody on it, what the other side writes is dropped, as a cable with nothing plugged in at
// that end drops it, and so is what its last user left unread: its next user reads only what is
// written after it opened it. Each endpoint can be opened again after its users closed it; each
// has a stable device path (a link to the pty that is replaced in one step).
//
// The relay is two processes, both holding the two pseudo-terminals and the pair's relay lock (an
// exclusive flock): the copier ("wrenport-relay"), whose calling thread watches the endpoints being
// opened and closed while one copying thread per direction moves the bytes, and the keeper
// ("wrenport-keeper"), which only waits. When either ends without being told to (killed), the other
// starts a new one at once: the endpoints keep their pseudo-terminals, so their device paths, the
// programs that have them open and their settings stay as they were. So the lock is held, and the
// device paths point at pseudo-terminals that the relay holds, for as long as either process lives.
// Both end when either is sent SIGTERM or SIGINT, or when the pair's registry entry is gone; the
// last one removes the device paths and the process id files.
//
// Every path of the setup is reached following no link, and its folder must be one that nobody but
// root (or the relay's own user) may change (posix_files.hpp); the lock file is made readable by its
// owner alone, so that nobody else can hold it. Anyone can tell whether the relay runs from the
// kernel's table of locks (exclusive_flock_held).
//
// Both processes run as root. The copier takes SIGUSR1 (a handler that does nothing) to interrupt
// its threads' blocking reads and writes, so the process must not use that signal otherwise.

#include <sys/types.h>

#include <string>

#include "os/error.hpp"

namespace wren::os {

struct RelaySetup {
  std::string link_a;     // the device paths to create
  std::string link_b;
  std::string lock_path;  // taken before anything else, held until the end
  std::string pid_path;   // the copier's process id, for whoever stops the relay
  std::string keeper_pid_path;
  std::string entry_path;  // the pair's registry entry: once it is gone the relay ends
  uid_t owner = 0;         // who may open the endpoints (besides root)
  gid_t group = 0;
};

// Runs the relay; the calling process becomes its first keeper. A link found at either device path
// is removed first: no relay holds the pty it pointed at. Once the first copier serves both
// endpoints it writes one byte to `ready_fd` and closes it. Returns, in the calling process only,
// when the relay was told to stop (success) or when setting up failed (`busy` when another relay
// holds the lock); every other process of the relay ends with _exit.
[[nodiscard]] Result<void> run_pty_relay(const RelaySetup& setup, int ready_fd);

}  // namespace wren::os
