#include "com0com_standin/relay_copier.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace wren::os::relay {

namespace {

// Whether nobody has the endpoint open as bytes come for it: its opening may not have been seen
// yet.
bool still_vacant(Endpoint& endpoint) {
  if (endpoint.vacant && !hung_up(endpoint)) endpoint.vacant = false;
  return endpoint.vacant;
}

// Reads once from `fd` and throws the bytes away; whether there were any.
bool drop(int fd) {
  char bytes[carry_size];
  return ::read(fd, bytes, sizeof bytes) > 0;
}

// What waits in the endpoint's pipe, thrown away: the other end has nobody on it.
void drop_carried(Endpoint& endpoint) {
  while (drop(endpoint.carry_out.get())) {
  }
  endpoint.carried = 0;
}

}  // namespace

void forget_copying(Endpoint& endpoint) {
  endpoint.events_key.clear();
  endpoint.registered = false;
  endpoint.interest = 0;
  // A copier before this one may have left bytes in the pipe.
  int carried = 0;
  endpoint.carried = ::ioctl(endpoint.carry_out.get(), FIONREAD, &carried) == 0 ? static_cast<std::size_t>(carried) : 0;
}


// Takes up a pair this copier did not serve before (new, or inherited from the process before it).
// An endpoint that is closed now may hold what its user left unread, and its exclusive flag.
void Copier::start_copying(ServedPair& pair) {
  for (std::size_t side = 0; side < 2; ++side) {
    Endpoint& endpoint = pair.ends[side];
    forget_copying(endpoint);
    endpoint.pair = &pair;
    endpoint.side = side;
    endpoint_events_.watch(endpoint);
    endpoint.vacant = hung_up(endpoint);
    if (endpoint.vacant) vacate(endpoint);
  }
  pump(pair);
}

void Copier::stop_copying(Endpoint& endpoint) {
  if (endpoint.registered) (void)::epoll_ctl(copying_.get(), EPOLL_CTL_DEL, endpoint.master.get(), nullptr);
  endpoint.registered = false;
  endpoint_events_.unwatch(endpoint);
}

// An endpoint somebody has open is in the copying set: readable while what it sent was taken,
// writable while the other end's bytes wait for it. Its hang-up is always reported; a master whose
// endpoint nobody has open is out of the set, since its hang-up would be reported without end.
void Copier::set_interest(Endpoint& endpoint) {
  const Endpoint& other = endpoint.pair->ends[1 - endpoint.side];
  if (endpoint.vacant) {
    if (endpoint.registered) (void)::epoll_ctl(copying_.get(), EPOLL_CTL_DEL, endpoint.master.get(), nullptr);
    endpoint.registered = false;
    return;
  }
  const std::uint32_t wanted = (endpoint.has_pending() ? 0U : std::uint32_t{EPOLLIN}) |
                               (other.has_pending() ? std::uint32_t{EPOLLOUT} : 0U);
  if (endpoint.registered && wanted == endpoint.interest) return;
  epoll_event event{};
  event.events = wanted;
  event.data.ptr = &endpoint;
  (void)::epoll_ctl(copying_.get(), endpoint.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, endpoint.master.get(),
                    &event);
  endpoint.registered = true;
  endpoint.interest = wanted;
}

// Moves what waits in `from`'s pipe to `to`; what `to` does not take now stays there, and holds
// `from` back. Nobody on the other end: dropped.
void Copier::flush(Endpoint& from, Endpoint& to) {
  if (!from.has_pending()) return;
  if (still_vacant(to)) {
    drop_carried(from);
    return;
  }
  const ssize_t n = ::splice(from.carry_out.get(), nullptr, to.master.get(), nullptr, from.carried, SPLICE_F_NONBLOCK);
  if (n > 0) from.carried -= static_cast<std::size_t>(n);
}

// Moves what can be moved now, both ways. One move per open endpoint, so that a busy pair does not
// keep the others waiting; an endpoint nobody has open is emptied of what its last user wrote. The
// bytes go from one master to the other through the pipe without passing through this process.
void Copier::pump(ServedPair& pair) {
  for (std::size_t side = 0; side < 2; ++side) {
    Endpoint& from = pair.ends[side];
    Endpoint& to = pair.ends[1 - side];
    flush(from, to);
    while (!from.has_pending()) {
      // EAGAIN: nothing yet; EIO: nobody has it open and nothing is left.
      if (still_vacant(to)) {
        if (!drop(from.master.get())) break;
      } else {
        const ssize_t n = ::splice(from.master.get(), nullptr, from.carry_in.get(), nullptr, carry_size, SPLICE_F_NONBLOCK);
        if (n <= 0) break;
        from.carried += static_cast<std::size_t>(n);
        flush(from, to);
      }
      if (!from.vacant) break;
    }
  }
  for (auto& endpoint : pair.ends) set_interest(endpoint);
}

// Drops what its last user left unread and clears its exclusive flag: a pty keeps that flag after
// the program that set it closed it, which would lock everybody but root out. The open and close
// here raise file events of the copier's own, which its watch leaves out.
void Copier::vacate(Endpoint& endpoint) {
  Fd peer(::ioctl(endpoint.master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!peer.valid()) return;
  (void)::ioctl(peer.get(), TIOCNXCL);
  (void)::tcflush(peer.get(), TCIFLUSH);
}

// Its last user closed it: what it wrote before is still passed on, what comes for it is dropped.
void Copier::went_vacant(Endpoint& endpoint) {
  endpoint.vacant = true;
  set_interest(endpoint);
  vacate(endpoint);
  pump(*endpoint.pair);
}

void Copier::opened(Endpoint& endpoint) {
  if (!endpoint.vacant || hung_up(endpoint)) return;
  endpoint.vacant = false;
  pump(*endpoint.pair);
}

// Another program opened or closed the endpoint: a fresh look at it. Nobody on it now means its
// last user left, whoever that was, and may have left bytes and its exclusive flag.
void Copier::look_at(Endpoint& endpoint) {
  if (!hung_up(endpoint)) {
    opened(endpoint);
  } else if (!endpoint.vacant) {
    went_vacant(endpoint);
  } else {
    vacate(endpoint);
    pump(*endpoint.pair);
  }
}

// Events were lost: every endpoint is looked at afresh.
void Copier::look_at_every_endpoint() {
  for (auto& [bus, pair] : service_.table) {
    for (auto& endpoint : pair.ends) look_at(endpoint);
  }
}

// One buffer of events a turn, each endpoint they name looked at once: whatever one user does with
// their endpoints costs a turn a bounded amount, and copying and requests are served between turns.
void Copier::read_endpoint_events() {
  const auto taken = endpoint_events_.take();
  if (taken.overflowed) look_at_every_endpoint();
  for (Endpoint* endpoint : taken.touched) look_at(*endpoint);
}

// In case a file event was missed: endpoints that nobody had open, looked at once more.
void Copier::recheck_vacant() {
  std::vector<Endpoint*> vacant;
  std::vector<pollfd> looks;
  for (auto& [bus, pair] : service_.table) {
    for (auto& endpoint : pair.ends) {
      if (!endpoint.vacant) continue;
      vacant.push_back(&endpoint);
      looks.push_back(pollfd{endpoint.master.get(), POLLIN, 0});
    }
  }
  if (looks.empty() || ::poll(looks.data(), looks.size(), 0) <= 0) return;
  for (std::size_t i = 0; i < looks.size(); ++i) {
    if ((looks[i].revents & POLLHUP) == 0) {
      opened(*vacant[i]);
    } else if (looks[i].revents & POLLIN) {
      pump(*vacant[i]->pair);
    }
  }
}

}  // namespace wren::os::relay
