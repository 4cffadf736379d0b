#include "com0com_standin/relay_keeper.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <array>

#include "com0com_standin/relay_copier.hpp"

namespace wren::os::relay {

// The keeper's life: holds every pair while its copier copies, takes the copier's changes of the
// table, and starts a new copier whenever that one ends unasked.
int keep(Service& service, Partner copier) {
  std::uint64_t beats = service.heartbeat->load();
  Clock::time_point heard = Clock::now();
  for (;;) {
    if (service.stopping()) break;
    if (!copier.process.valid() || readable(copier.process.get())) {
      copier.process.reset(-1);
      if (copier.pid > 0) (void)::waitpid(copier.pid, nullptr, WNOHANG);
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(copier.started + replace_pause - Clock::now());
      std::array<pollfd, 2> stops{pollfd{service.stop.get(), POLLIN, 0}, pollfd{service.signals.get(), POLLIN, 0}};
      if (wait.count() > 0 && ::poll(stops.data(), stops.size(), static_cast<int>(wait.count())) != 0) {
        service.take_signals();
        continue;
      }
      const Clock::time_point started = Clock::now();
      if (auto next = fork_partner(service, Role::copier, {copier.channel.get()},
                                   [&service](Partner keeper) { return copy(service, std::move(keeper)); })) {
        copier = std::move(*next);
        heard = Clock::now();
      } else {
        copier = Partner{-1, Fd(), Fd(), started};
      }
      continue;
    }
    std::array<pollfd, 4> waits{pollfd{copier.process.get(), POLLIN, 0}, pollfd{service.stop.get(), POLLIN, 0},
                                pollfd{service.signals.get(), POLLIN, 0}, pollfd{copier.channel.get(), POLLIN, 0}};
    if (::poll(waits.data(), waits.size(), static_cast<int>(beat_period.count())) < 0 && errno != EINTR) {
      service.request_stop();
    }
    // A copier that stopped answering (stopped, or hung) is killed, and so replaced.
    if (const auto now = Clock::now(); service.heartbeat->load() != beats) {
      beats = service.heartbeat->load();
      heard = now;
    } else if (now - heard > silence_limit) {
      (void)::syscall(SYS_pidfd_send_signal, copier.process.get(), SIGKILL, nullptr, 0);
      heard = now;
    }
    if (waits[2].revents & POLLIN) service.take_signals();
    if ((waits[3].revents & POLLIN) == 0) continue;
    auto message = receive_message(copier.channel.get());
    if (!message) continue;
    auto& [text, fds] = *message;
    const auto fields = fields_of(text);
    // A change not taken (descriptors lost on the way) is answered so: the copier then starts a
    // keeper that holds its whole table.
    bool taken = true;
    if (fields[0] == "hold" && fields.size() == 7 && fds.size() == 7) {
      ServedPair pair;
      pair.bus = fields[1];
      pair.folder = fields[2];
      for (std::size_t side = 0; side < 2; ++side) {
        pair.ends[side].slave = fields[3 + 2 * side];
        pair.ends[side].link = fields[4 + 2 * side];
        pair.ends[side].master = std::move(fds[side]);
        pair.ends[side].carry_out = std::move(fds[3 + 2 * side]);
        pair.ends[side].carry_in = std::move(fds[4 + 2 * side]);
      }
      pair.alive = std::move(fds[2]);
      service.table.insert_or_assign(pair.bus, std::move(pair));
    } else if (fields[0] == "drop" && fields.size() == 2) {
      service.table.erase(fields[1]);
    } else {
      taken = false;
    }
    (void)send_with_fds(copier.channel.get(), taken ? "ok" : "failed", {});
  }
  service.remove_traces();
  return 0;
}

}  // namespace wren::os::relay
