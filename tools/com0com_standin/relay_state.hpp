#pragma once

// What every process of the service shares: the state made before the first fork (the lock, the
// service's folder and socket, the stop counter, the signals, the table of pairs), the records of
// its two processes, how one forks the other, and the messages between them. In each process one
// thread uses these: the keeper's only thread, the copier's control thread.

#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "com0com_standin/relay_endpoint.hpp"
#include "os/linux/relay_service.hpp"

namespace wren::os::relay {

using Clock = std::chrono::steady_clock;
// A process of the service is replaced no sooner than this after the one before it started, so one
// that fails as it starts does not make the service spin.
constexpr auto replace_pause = std::chrono::milliseconds(100);
// The copier's control thread advances the service's heartbeat at least this often; a keeper that
// sees it unchanged for `silence_limit` takes the copier to have stopped answering and replaces it.
constexpr auto beat_period = std::chrono::milliseconds(250);
constexpr auto silence_limit = std::chrono::seconds(2);

inline Fd open_process(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

inline bool readable(int fd, int timeout_ms = 0) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, timeout_ms) == 1;
}

// What every process of the service holds, made before its first fork.
struct Service {
  std::string root;
  VirtualPairRegistry registry;
  Fd lock;      // the service lock, held by every process of the service
  Fd folder;    // the service's folder (run/wrenport)
  Fd listener;  // where the requests come; the copier accepts
  Fd stop;      // an event counter, never read: nonzero once the service is to end, seen by all
  Fd signals;   // the stop signals of whichever process reads it
  Table table;
  std::atomic<std::uint64_t>* heartbeat = nullptr;  // in memory that both processes share

  void beat() const { heartbeat->fetch_add(1, std::memory_order_relaxed); }

  [[nodiscard]] bool stopping() const { return readable(stop.get()); }
  void request_stop() const {
    const std::uint64_t one = 1;
    (void)!::write(stop.get(), &one, sizeof one);
  }
  // Reads this process's pending stop signals; each one asks the whole service to stop.
  void take_signals() const {
    signalfd_siginfo info{};
    bool any = false;
    while (::read(signals.get(), &info, sizeof info) == sizeof info) any = true;
    if (any) request_stop();
  }
  void record_processes(pid_t copier, pid_t keeper) const {
    (void)replace_file_in(folder.get(), std::string(relay_pid_name), std::to_string(copier) + "\n", 0644);
    (void)replace_file_in(folder.get(), std::string(keeper_pid_name), std::to_string(keeper) + "\n", 0644);
  }
  // What the service leaves, removed by whichever of its processes ends: nothing of a later
  // service is touched, since that one cannot start while this one holds the lock.
  void remove_traces() const {
    for (const auto& [bus, pair] : table) {
      for (const auto& endpoint : pair.ends) remove_link_if_ours(endpoint);
    }
    for (const auto name : {relay_socket_name, relay_pid_name, keeper_pid_name}) {
      ::unlinkat(folder.get(), std::string(name).c_str(), 0);
    }
  }
};

// The other process of the service and the handle that tells when it ended.
struct Partner {
  pid_t pid = -1;
  Fd process;
  Fd channel;  // the SOCK_SEQPACKET end that talks to it
  Clock::time_point started = Clock::now();
};

enum class Role : std::uint8_t { copier, keeper };

// Forks the other process of the service, which runs `life` with the parent as its partner, after
// closing the parent's own descriptors `private_fds`. Both process ids are recorded, and then
// `before_word` is run in the parent, before the child does anything (it waits for the parent's
// word), so whatever either answers or lists afterwards comes from a service whose records name both
// of its processes. The child never returns into the parent's code: it ends with _exit.
template <class Life>
Result<Partner> fork_partner(const Service& service, Role role, const std::vector<int>& private_fds, Life life,
                             const std::function<void()>& before_word = {}) {
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) return std::unexpected(last_error());
  Fd parent_end(channel[0]);
  Fd child_end(channel[1]);
  Partner self{::getpid(), open_process(::getpid()), Fd(), Clock::now()};
  if (!self.process.valid()) return std::unexpected(last_error());
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(last_error());
  if (child == 0) {
    for (const int fd : private_fds) ::close(fd);
    parent_end.reset(-1);
    self.channel = std::move(child_end);
    ::prctl(PR_SET_NAME, role == Role::copier ? "wrenport-relay" : "wrenport-keeper");
    // A parent that ended before its word leaves this process to replace it, which records both.
    char word[8];
    while (::recv(self.channel.get(), word, sizeof word, 0) < 0 && errno == EINTR) {
    }
    ::_exit(life(std::move(self)));
  }
  Partner partner{child, open_process(child), std::move(parent_end), Clock::now()};
  if (!partner.process.valid()) {
    // Unwatched, it would serve beside the one that replaces it. Not reaped yet, its id is its own.
    const Error error = last_error();
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error);
  }
  service.record_processes(role == Role::copier ? child : self.pid, role == Role::copier ? self.pid : child);
  if (before_word) before_word();
  (void)send_with_fds(partner.channel.get(), "go", {});
  return partner;
}

// Messages between copier and keeper: fields separated by NUL, the pair's descriptors alongside.
// "go" from the parent once it recorded both processes, then "hold" bus folder slave-a link-a
// slave-b link-b (with master-a, master-b, alive, then each end's pipe: read end, write end) and
// "drop" bus from the copier, each answered
// with "ok".
[[nodiscard]] std::optional<std::pair<std::string, std::vector<Fd>>> receive_message(int channel);
[[nodiscard]] std::vector<std::string> fields_of(std::string_view text);

// The service's listening socket, in its folder, root's alone. Whatever was at its name is left
// from a service that ended: this one holds the lock.
[[nodiscard]] Result<Fd> listen_in(int folder);

}  // namespace wren::os::relay
