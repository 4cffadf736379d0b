#pragma once

// The relay service of the machine's virtual null-modem pairs. Each pair it serves is two
// pseudo-terminals wired to each other, so that what a program writes to one endpoint another
// program reads from the other, in order. While both endpoints are open a slow reader holds the
// writer back (nothing is dropped). While an endpoint has nobody on it, what the other side writes
// is dropped, as a cable with nothing plugged in at that end drops it, and so is what its last user
// left unread: its next user reads only what is written after it opened it. What a program wrote
// just before closing its endpoint is still passed on. When an endpoint loses its last user its
// exclusive flag is cleared (a pty keeps it after the program that set it closed it, which would
// lock out everybody but root). Each endpoint can be opened again after its users closed it; each
// has a stable device path (a link to the pty that is replaced in one step), which the pair's owner
// (and root) may open.
//
// One service serves every pair, as two root processes for the whole machine: the copier
// ("wrenport-relay", relay_copier.hpp), whose control thread takes the requests of
// relay_service.hpp and whose fixed set of copying threads (no more than the processors it may run
// on) moves the bytes, and the keeper ("wrenport-keeper", relay_keeper.hpp), which holds every
// pair's descriptors (its ptys, its liveness FIFO, the pipes where bytes wait on their way) and only
// waits. When either ends without being told to (killed), the other starts a new one at once (no
// sooner than 100 ms after the one before it started), which inherits the table of pairs; the
// keeper also replaces a copier that stops answering (its heartbeat, advanced at least every
// 250 ms, still for about 2 s). Endpoints keep their pseudo-terminals, so their device paths, the
// programs that have them open, their settings and the bytes on their way stay as they were. The
// copier hands the keeper each pair it starts serving and tells it of each it lets go, and waits
// for the keeper's answer; a keeper that does not answer within about a second is killed and
// replaced.
//
// While it serves a pair, both processes hold the pair's liveness FIFO (virtual_pair_registry.hpp)
// open for reading, and the pair is listed only once both do. Both process id files name the
// service's processes before it answers a request or lists a pair, and a replacement is recorded
// before it does anything. A pair whose registry folder goes is let go. The service ends by itself
// once it serves no pair (so nothing runs while no pair is installed), and both processes end on
// SIGTERM or SIGINT to either; the last one out removes the device paths, the socket and the
// process id files.
//
// Every path is reached following no link, in folders that nobody but root may change
// (posix_files.hpp); the service's own files are root's alone.

#include <string>

#include "os/error.hpp"

namespace wren::os {

// Runs the service for the system root `system_root` (its registry, its lock folder), serving every
// installed pair from the start; the calling process becomes its first keeper. Returns, in the
// calling process only, once the service has ended (success), or fails while starting: `busy` when
// another service holds the service lock. Every other process of the service ends with _exit. Call
// it from a process with one thread; it uses SIGTERM, SIGINT, SIGHUP and SIGPIPE.
[[nodiscard]] Result<void> run_relay_service(const std::string& system_root);

}  // namespace wren::os
