#pragma once

// The capture pipe between the desktop program and its elevated companion: a private, local,
// byte-stream channel with one server and one client at a time, named by a short text. Names are
// compared without regard to ASCII letter case.
//
// Threads: every call may be made from any thread; a `CapturePipeServer` or a
// `CapturePipeConnection` is used by one thread at a time. Dropping a server removes its name;
// dropping a connection closes that end (the peer's next peek then fails with the broken-pipe
// error).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "os/error.hpp"

namespace wren::os {

// One connected end of a capture pipe.
class CapturePipeConnection {
 public:
  virtual ~CapturePipeConnection() = default;

  // The process id of the other end, as the system recorded it when the connection was made.
  [[nodiscard]] virtual Result<std::uint32_t> peer_process_id() = 0;
  // How many bytes wait to be read, without reading them and without waiting. Fails with the
  // broken-pipe error once the other end has closed and nothing is left to read.
  [[nodiscard]] virtual Result<std::size_t> bytes_waiting() = 0;
  // Reads at most `out.size()` bytes, waiting until at least one is there; 0 once the other end
  // has closed.
  [[nodiscard]] virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
  // Writes every byte, waiting while the pipe is full. A closed other end is the broken-pipe
  // error, never a signal.
  [[nodiscard]] virtual Result<void> write_all(std::span<const std::uint8_t> bytes) = 0;
};

// The server end: listens under its name until dropped.
class CapturePipeServer {
 public:
  virtual ~CapturePipeServer() = default;

  // Takes the next client that has connected, without waiting; nothing when no client waits.
  // Dropping the connection leaves the server listening for the next one.
  [[nodiscard]] virtual Result<std::optional<std::unique_ptr<CapturePipeConnection>>> accept_client() = 0;
};

class CapturePipes {
 public:
  virtual ~CapturePipes() = default;

  // Creates the server of the pipe `name`, reachable only by the calling user and the
  // administrator. A name that already exists is refused (`already_exists`), so the caller is
  // the first and only server of that name. What servers of processes that have ended left
  // behind (a process killed outright removes nothing) is removed here.
  [[nodiscard]] virtual Result<std::unique_ptr<CapturePipeServer>> create_server(std::string_view name) = 0;
  // Connects to the existing pipe `name` made by the process `server_process_id`, among the pipes
  // of the user who asked for this run (the one an elevation ran it for, else the caller itself).
  // `not_found` when no such pipe exists; a process of any other user is refused with the
  // permission error, and nothing is connected. The pipe is looked up and reached with that user's
  // rights alone: an elevated caller gets no further than that user could, whatever the user placed
  // where the pipe should be.
  [[nodiscard]] virtual Result<std::unique_ptr<CapturePipeConnection>> connect(std::string_view name,
                                                                              std::uint32_t server_process_id) = 0;
  // The calling process's own id.
  [[nodiscard]] virtual std::uint32_t current_process_id() = 0;
};

// The platform's real pipes: Unix-domain stream sockets in a private folder of the user
// (WRENPORT_RUNTIME_DIR when set, else in the user's runtime folder, else in /tmp, where a name
// another user has taken is passed over), each named after its server's process and its name.
[[nodiscard]] std::unique_ptr<CapturePipes> make_system_capture_pipes();

}  // namespace wren::os
