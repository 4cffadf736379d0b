#include "com0com_standin/relay_copying.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <span>

namespace wren::os::relay {

namespace {

// How often endpoints that nobody has open are looked at again, in case a file event was missed,
// however busy the thread's other endpoints keep it.
constexpr std::chrono::milliseconds vacant_recheck{200};
// How many ready endpoints one turn takes: each gets one bounded move.
constexpr int turn_size = 64;
// What one move takes from a master at most: a pty hands over no more than its line discipline's
// 4 KiB buffer at a time, and a larger splice only makes the kernel take pages it frees again.
constexpr std::size_t take_size = 4096;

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

// Drops what its last user left unread and clears its exclusive flag: a pty keeps that flag after
// the program that set it closed it, which would lock everybody but root out. The open and close
// here raise file events of the copier's own, which its watch leaves out.
void vacate(Endpoint& endpoint) {
  Fd peer(::ioctl(endpoint.master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!peer.valid()) return;
  (void)::ioctl(peer.get(), TIOCNXCL);
  (void)::tcflush(peer.get(), TCIFLUSH);
}

// What a copier knew of an endpoint; one inherited from another process knew it of that process's
// sets and watches.
void forget_copying(Endpoint& endpoint) {
  endpoint.events_key.clear();
  endpoint.registered = false;
  endpoint.interest = 0;
  // A copier before this one may have left bytes in the pipe.
  int carried = 0;
  endpoint.carried = ::ioctl(endpoint.carry_out.get(), FIONREAD, &carried) == 0 ? static_cast<std::size_t>(carried) : 0;
}

}  // namespace

Result<void> CopyingThread::start() {
  copying_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
  wake_ = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!copying_.valid() || !wake_.valid()) return std::unexpected(last_error());
  if (auto opened = endpoint_events_.open(); !opened) return opened;
  // The thread's own descriptors wait in the copying set too, so that a turn costs one wait; each is
  // told from an endpoint by the address it is marked with.
  const auto wait_for = [this](int fd, void* mark) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = mark;
    return ::epoll_ctl(copying_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
  };
  if (!wait_for(wake_.get(), &wake_) || !wait_for(endpoint_events_.fd(), &endpoint_events_)) {
    return std::unexpected(last_error());
  }
  thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
  return {};
}

CopyingThread::~CopyingThread() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

std::vector<int> CopyingThread::fds() const { return {copying_.get(), wake_.get(), endpoint_events_.fd()}; }

void CopyingThread::add(ServedPair& pair) {
  Request request{&pair, true};
  ask(request);
  ++count_;
}

void CopyingThread::remove(ServedPair& pair) {
  Request request{&pair, false};
  ask(request);
  --count_;
}

void CopyingThread::ask(Request& request) {
  std::unique_lock lock(mutex_);
  requests_.push_back(&request);
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  answered_.wait(lock, [&request] { return request.done; });
}

void CopyingThread::take_requests() {
  std::uint64_t count = 0;
  (void)!::read(wake_.get(), &count, sizeof count);
  std::lock_guard lock(mutex_);
  for (Request* request : requests_) {
    ServedPair& pair = *request->pair;
    if (request->add) {
      served_.push_back(&pair);
      start_copying(pair);
    } else {
      for (auto& endpoint : pair.ends) stop_copying(endpoint);
      std::erase(served_, &pair);
    }
    request->done = true;
  }
  requests_.clear();
  answered_.notify_all();
}

// A turn: one wait, one buffer of file events (the endpoints they name looked at once, ahead of
// copying), then one bounded move for each ready endpoint, then the control thread's requests.
// Whatever one user does with their endpoints costs a turn a bounded amount, and a quiet pair's
// bytes wait for no pass over busy endpoints.
void CopyingThread::run(const std::stop_token& stop) {
  id_.store(::gettid(), std::memory_order_relaxed);
  std::array<epoll_event, turn_size> ready{};
  while (!stop.stop_requested()) {
    const bool vacant = any_vacant();
    Turn turn = ready_endpoints(ready, vacant ? static_cast<int>(vacant_recheck.count()) : -1);
    if (vacant && std::chrono::steady_clock::now() - rechecked_ >= vacant_recheck) recheck_vacant();
    if (turn.endpoint_events) {
      read_endpoint_events();
      // What the looks changed is in the set now, not in what the wait brought.
      const Turn again = ready_endpoints(ready, 0);
      turn.endpoints = again.endpoints;
      turn.requests = turn.requests || again.requests;
    }
    for (int i = 0; i < turn.endpoints; ++i) {
      auto& endpoint = *static_cast<Endpoint*>(ready[i].data.ptr);
      if (ready[i].events & (EPOLLHUP | EPOLLERR)) {
        if (!endpoint.vacant) went_vacant(endpoint);
      } else {
        serve_ready(endpoint, ready[i].events);
      }
    }
    if (turn.requests) take_requests();
  }
}

// Waits up to `timeout` ms for the copying set; its endpoints' entries first in `ready`.
CopyingThread::Turn CopyingThread::ready_endpoints(std::span<epoll_event> ready, int timeout) {
  Turn turn;
  const int got = ::epoll_wait(copying_.get(), ready.data(), static_cast<int>(ready.size()), timeout);
  for (int i = 0; i < got; ++i) {
    if (ready[i].data.ptr == &wake_) {
      turn.requests = true;
    } else if (ready[i].data.ptr == &endpoint_events_) {
      turn.endpoint_events = true;
    } else {
      ready[turn.endpoints++] = ready[i];
    }
  }
  return turn;
}

bool CopyingThread::any_vacant() const {
  return std::ranges::any_of(served_, [](const ServedPair* pair) {
    return std::ranges::any_of(pair->ends, [](const Endpoint& endpoint) { return endpoint.vacant; });
  });
}

// Takes up a pair this copier did not serve before (new, or inherited from the process before it).
// An endpoint that is closed now may hold what its user left unread, and its exclusive flag.
void CopyingThread::start_copying(ServedPair& pair) {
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

void CopyingThread::stop_copying(Endpoint& endpoint) {
  if (endpoint.registered) (void)::epoll_ctl(copying_.get(), EPOLL_CTL_DEL, endpoint.master.get(), nullptr);
  endpoint.registered = false;
  endpoint_events_.unwatch(endpoint);
}

// An endpoint somebody has open is in the copying set: readable while its pipe has room, writable
// while the other end's bytes wait for it. Its hang-up is always reported; a master whose endpoint
// nobody has open is out of the set, since its hang-up would be reported without end.
void CopyingThread::set_interest(Endpoint& endpoint) {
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
void CopyingThread::flush(Endpoint& from, Endpoint& to) {
  if (!from.has_pending()) return;
  if (still_vacant(to)) {
    drop_carried(from);
    return;
  }
  const ssize_t n = ::splice(from.carry_out.get(), nullptr, to.master.get(), nullptr, from.carried, SPLICE_F_NONBLOCK);
  if (n > 0) from.carried -= static_cast<std::size_t>(n);
}

// Takes what `from`'s user wrote, as far as `to` takes it now; nobody on `to`: dropped. One move
// while `from` is open, so that a busy pair does not keep the others waiting; an endpoint nobody
// has open is emptied of what its last user wrote. The bytes go from one master to the other
// through the pipe without passing through this process.
void CopyingThread::take(Endpoint& from, Endpoint& to) {
  flush(from, to);
  while (!from.has_pending()) {
    // EAGAIN: nothing yet; EIO: nobody has it open and nothing is left.
    if (still_vacant(to)) {
      if (!drop(from.master.get())) break;
    } else {
      const ssize_t n =
          ::splice(from.master.get(), nullptr, from.carry_in.get(), nullptr, take_size, SPLICE_F_NONBLOCK);
      if (n <= 0) break;
      from.carried += static_cast<std::size_t>(n);
      flush(from, to);
    }
    if (!from.vacant) break;
  }
}

// Moves what can be moved now, both ways.
void CopyingThread::pump(ServedPair& pair) {
  take(pair.ends[0], pair.ends[1]);
  take(pair.ends[1], pair.ends[0]);
  for (auto& endpoint : pair.ends) set_interest(endpoint);
}

// Moves what the endpoint's readiness allows, and no more: a stream one way costs no look at the
// way back.
void CopyingThread::serve_ready(Endpoint& endpoint, std::uint32_t events) {
  Endpoint& other = endpoint.pair->ends[1 - endpoint.side];
  // A closed endpoint is in no set: what its last user left comes on as its pipe empties.
  if (events & EPOLLOUT) {
    if (other.vacant) {
      take(other, endpoint);
    } else {
      flush(other, endpoint);
    }
  }
  if (events & EPOLLIN) take(endpoint, other);
  set_interest(endpoint);
  set_interest(other);
}

// Its last user closed it: what it wrote before is still passed on, what comes for it is dropped.
void CopyingThread::went_vacant(Endpoint& endpoint) {
  endpoint.vacant = true;
  set_interest(endpoint);
  vacate(endpoint);
  pump(*endpoint.pair);
}

// Its master showed no hang-up a moment ago: somebody has it open. Not asked again, since a user
// who has closed it since may have left the exclusive flag: once in the copying set, its hang-up is
// reported and vacates it.
void CopyingThread::opened(Endpoint& endpoint) {
  if (!endpoint.vacant) return;
  endpoint.vacant = false;
  pump(*endpoint.pair);
}

// Another program opened or closed the endpoint: a fresh look at it. Nobody on it now means its
// last user left, whoever that was, and may have left bytes and its exclusive flag.
void CopyingThread::look_at(Endpoint& endpoint) {
  if (!hung_up(endpoint)) {
    opened(endpoint);
  } else if (!endpoint.vacant) {
    went_vacant(endpoint);
  } else {
    vacate(endpoint);
    pump(*endpoint.pair);
  }
}

// One buffer of events, each endpoint they name looked at once; lost events: every endpoint.
void CopyingThread::read_endpoint_events() {
  const auto taken = endpoint_events_.take();
  if (taken.overflowed) {
    for (ServedPair* pair : served_) {
      for (auto& endpoint : pair->ends) look_at(endpoint);
    }
  }
  for (Endpoint* endpoint : taken.touched) look_at(*endpoint);
}

// In case a file event was missed: endpoints that nobody had open, looked at once more.
void CopyingThread::recheck_vacant() {
  rechecked_ = std::chrono::steady_clock::now();
  std::vector<Endpoint*> vacant;
  std::vector<pollfd> looks;
  for (ServedPair* pair : served_) {
    for (auto& endpoint : pair->ends) {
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
