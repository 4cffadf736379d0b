#pragma once

// The relay service of the virtual null-modem pairs as its clients (the stand-in setup tool and
// the configuration manager) reach it. One service serves every installed pair of the machine: two
// root processes (tools/com0com_standin/pty_relay.hpp). Its files live in the system's lock folder,
// `run/wrenport` beneath the system root, which only root may change:
//
//   relay.lock   held (exclusive flock) by the running service, so only one runs; root's alone
//   relay.sock   where it takes requests (mode 0600)
//   relay.pid    the process id of its copier
//   keeper.pid   the process id of its keeper
//
// A request is one line, answered with one line:
//
//   serve BUS     "served" once both processes hold the pair (its ptys made, its device paths in
//                 place, its liveness on), else "failed " and why
//   release BUS   "released" once both processes closed everything of the pair and its device
//                 paths are gone; "ended" when that was the last pair, and the service ends: the
//                 answer then carries a pidfd of each of its two processes
//
// BUS is the pair's bus id ("ROOT\COM0COM\0000"). Each side accepts only a root peer. Threads: any.

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/error.hpp"
#include "os/linux/posix_files.hpp"

namespace wren::os {

inline constexpr std::string_view relay_socket_name = "relay.sock";
inline constexpr std::string_view relay_service_lock_name = "relay.lock";
inline constexpr std::string_view relay_pid_name = "relay.pid";
inline constexpr std::string_view keeper_pid_name = "keeper.pid";

inline constexpr std::string_view served_answer = "served";
inline constexpr std::string_view released_answer = "released";
inline constexpr std::string_view ended_answer = "ended";
inline constexpr std::string_view failed_answer = "failed ";

using RelayClock = std::chrono::steady_clock;

// The service's folder beneath the trusted system root, made (mode 0755) when `create`.
[[nodiscard]] Result<Fd> open_relay_service_folder(const std::string& system_root, bool create);

// The path that reaches `name` in the folder `folder` through the folder's descriptor, so that no
// component of the folder's own path is looked up again.
[[nodiscard]] std::string path_through(int folder, std::string_view name);

struct RelayServiceAnswer {
  std::string line;          // without its line end
  std::vector<Fd> processes; // with "ended": pidfds of both processes of the service
};

// Sends `text` on the Unix socket `socket` in one message, with `fds` passed alongside (at most
// eight); whether it all went. Never raises SIGPIPE.
[[nodiscard]] bool send_with_fds(int socket, std::string_view text, std::span<const int> fds, int flags = 0);
// Receives one piece (up to `size` bytes) into `bytes`, adding the descriptors that came with it
// to `fds` (close-on-exec): its size, 0 at the end, -1 with errno on a failure.
[[nodiscard]] long receive_with_fds(int socket, char* bytes, std::size_t size, std::vector<Fd>& fds, int flags = 0);

// Sends one request and waits until `deadline` for its answer. ENOENT or ECONNREFUSED: no service
// runs; EPERM: what listens is not root's; ETIMEDOUT: no answer in time; ECONNRESET: the service
// lost the connection without answering (a process of it was replaced: asking again is safe).
[[nodiscard]] Result<RelayServiceAnswer> ask_relay_service(const std::string& system_root, std::string_view request,
                                                           RelayClock::time_point deadline);

// Whether every one of `processes` (pidfds) has ended by `deadline`.
[[nodiscard]] bool wait_processes_ended(const std::vector<Fd>& processes, RelayClock::time_point deadline);

}  // namespace wren::os
