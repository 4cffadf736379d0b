#pragma once

// A served pair and its two endpoints: each a pty master whose slave programs open, with a device
// path (a link to the slave, replaced in one step) and, for the pair, a liveness FIFO that makes it
// listed while held open for reading. Made by whichever process of the service serves a pair; the
// descriptors are held by both processes, the copying state only by the copier.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "os/error.hpp"
#include "os/linux/posix_files.hpp"
#include "os/linux/virtual_pair_registry.hpp"

namespace wren::os::relay {

// What a direction of a pair holds that the other end has not taken yet, at most.
constexpr std::size_t carry_size = 64 * 1024;

struct ServedPair;

struct Endpoint {
  Fd master;
  std::string slave;  // "/dev/pts/N"
  std::string link;   // its device path
  // The copier's own state, set afresh by every copier.
  ServedPair* pair = nullptr;
  std::size_t side = 0;
  std::string events_key;  // how the copier's file events name it
  bool vacant = true;       // nobody has it open: what comes for it is dropped
  bool registered = false;  // its master is in the copying epoll set
  std::uint32_t interest = 0;
  // What was read from this endpoint and not yet taken by the other waits in a pipe that both
  // processes hold, so a copier that is killed at any instant leaves it to the next one.
  Fd carry_out;  // read end
  Fd carry_in;   // write end
  std::size_t carried = 0;  // bytes in the pipe, as the copier counts them

  [[nodiscard]] bool has_pending() const { return carried > 0; }
};

// A pair on no copying thread.
constexpr std::size_t no_thread = SIZE_MAX;

struct ServedPair {
  std::string bus;     // "ROOT\COM0COM\0000"
  std::string folder;  // its folder's name in the registry
  std::array<Endpoint, 2> ends;
  Fd alive;  // the liveness FIFO, held open for reading and never read
  std::size_t thread = no_thread;  // the copier's copying thread that copies it
};

// By bus id; a pair stays where it is in the map while it is served, so the copier can point at it.
using Table = std::map<std::string, ServedPair>;

// Whether nobody has the endpoint open: its master shows a hang-up.
[[nodiscard]] bool hung_up(const Endpoint& endpoint);

// Removes the endpoint's device path if it still points at the endpoint's pty.
void remove_link_if_ours(const Endpoint& endpoint);

// The registry folder of the pair with bus id `bus`.
[[nodiscard]] Result<Fd> open_served_folder(const VirtualPairRegistry& registry, const std::string& bus);

// The pair's ptys made and set raw and its device paths in place; not listed yet.
[[nodiscard]] Result<ServedPair> make_served_pair(const RegisteredPair& registered);

// The pair's liveness FIFO: made afresh and opened for reading under a name of its own, opened
// there by the other process too, then renamed into place, which lists the pair while it is held.
// So a pair is listed only once both processes hold it.
[[nodiscard]] Result<void> open_pair_liveness(const VirtualPairRegistry& registry, ServedPair& pair);
[[nodiscard]] Result<void> join_pair_liveness(const VirtualPairRegistry& registry, ServedPair& pair);
[[nodiscard]] Result<void> list_pair(const VirtualPairRegistry& registry, const ServedPair& pair);

}  // namespace wren::os::relay
