#include "os/linux/pty_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "os/linux/posix_files.hpp"

namespace wren::os {

namespace {

constexpr std::size_t relay_buffer_size = 64 * 1024;
// How often an endpoint that nobody has open is looked at again, in case its opening raised no
// file event (an open through TIOCGPTPEER).
constexpr int closed_recheck_ms = 200;

struct Endpoint {
  Fd master;
  std::string slave_path;
  std::string link;
  bool open = false;  // a program has the slave open
  int events = -1;    // the relay's file-event descriptor
  int watch = -1;     // this endpoint's watch on it
};

// Bytes read from one endpoint's master, not yet written to the other's: `start` to `end`.
struct Direction {
  std::array<char, relay_buffer_size> bytes{};
  std::size_t start = 0;
  std::size_t end = 0;
  [[nodiscard]] bool empty() const { return start == end; }
  [[nodiscard]] bool full() const { return end == bytes.size(); }
};

Result<Endpoint> make_endpoint(const std::string& link, uid_t owner, gid_t group) {
  Endpoint endpoint;
  endpoint.link = link;
  endpoint.master = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!endpoint.master.valid()) return std::unexpected(last_error());
  const int master = endpoint.master.get();
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) return std::unexpected(last_error());
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) return std::unexpected(last_error());
  endpoint.slave_path = name;
  if (::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK) != 0) return std::unexpected(last_error());

  // termios calls on the master act on the slave: a plain byte pipe, no echo, no line editing.
  termios settings{};
  if (::tcgetattr(master, &settings) != 0) return std::unexpected(last_error());
  ::cfmakeraw(&settings);
  if (::tcsetattr(master, TCSANOW, &settings) != 0) return std::unexpected(last_error());
  if (::chown(name, owner, group) != 0 || ::chmod(name, 0600) != 0) return std::unexpected(last_error());

  // Until the slave has been opened once, the master does not report its closing; opened and
  // closed here, the master shows a hang-up while nobody has the endpoint open.
  Fd peer(::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!peer.valid()) return std::unexpected(last_error());
  peer.reset(-1);

  if (auto made = make_folders(parent_folder(link), 0755); !made) return std::unexpected(made.error());
  const std::string temporary = link + ".new-" + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  if (::symlink(name, temporary.c_str()) != 0) return std::unexpected(last_error());
  if (::rename(temporary.c_str(), link.c_str()) != 0) return std::unexpected(last_error());
  return endpoint;
}

bool slave_open(const Endpoint& endpoint) {
  pollfd entry{endpoint.master.get(), 0, 0};
  return ::poll(&entry, 1, 0) >= 0 && (entry.revents & POLLHUP) == 0;
}

void discard_events(int events) {
  char buffer[4096];
  while (::read(events, buffer, sizeof buffer) > 0) {
  }
}

// Reads the pending file events: for each endpoint, whether a program closed it.
std::array<bool, 2> read_close_events(const std::array<Endpoint, 2>& endpoints) {
  alignas(inotify_event) char buffer[4096];
  std::array<bool, 2> closed{};
  for (;;) {
    const ssize_t n = ::read(endpoints[0].events, buffer, sizeof buffer);
    if (n <= 0) return closed;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      for (std::size_t i = 0; i < 2; ++i) {
        closed[i] = closed[i] || (event->wd == endpoints[i].watch && (event->mask & IN_CLOSE) != 0);
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// A pty keeps its exclusive-open flag after the program that set it has closed it, which would
// lock everybody but root out; root clears it for the next opener. Opening the endpoint for that
// raises file events of its own, which are read and dropped here.
void clear_exclusive(const Endpoint& endpoint) {
  {
    Fd peer(::ioctl(endpoint.master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (peer.valid()) (void)::ioctl(peer.get(), TIOCNXCL);
  }
  discard_events(endpoint.events);
}

void mark_closed(Endpoint& endpoint) {
  if (!endpoint.open) return;
  endpoint.open = false;
  clear_exclusive(endpoint);
}

// Moves what `from` has into the direction's buffer; a closed, drained endpoint is marked closed.
void read_side(Endpoint& from, Direction& direction) {
  if (direction.start > 0) {
    std::memmove(direction.bytes.data(), direction.bytes.data() + direction.start, direction.end - direction.start);
    direction.end -= direction.start;
    direction.start = 0;
  }
  while (!direction.full()) {
    const ssize_t n = ::read(from.master.get(), direction.bytes.data() + direction.end, direction.bytes.size() - direction.end);
    if (n > 0) {
      direction.end += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EIO: nobody has the slave open and nothing is left to read.
    if (n < 0 && errno == EIO) mark_closed(from);
    return;
  }
}

// Hands the buffered bytes to `to` while it is open and accepts them.
void write_side(Endpoint& to, Direction& direction) {
  while (to.open && !direction.empty()) {
    const ssize_t n = ::write(to.master.get(), direction.bytes.data() + direction.start, direction.end - direction.start);
    if (n > 0) {
      direction.start += static_cast<std::size_t>(n);
      if (direction.empty()) direction.start = direction.end = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EIO) mark_closed(to);
    return;
  }
}

void remove_link_if_ours(const Endpoint& endpoint) {
  char target[256];
  const ssize_t n = ::readlink(endpoint.link.c_str(), target, sizeof target - 1);
  if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == endpoint.slave_path) ::unlink(endpoint.link.c_str());
}

}  // namespace

Result<void> run_pty_relay(const RelaySetup& setup, int ready_fd) {
  Fd ready(ready_fd);
  Fd lock(::open(setup.lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!lock.valid()) return std::unexpected(last_error());
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  if (auto written = replace_file(setup.pid_path, std::to_string(::getpid()) + "\n", 0644); !written) return written;

  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  if (::sigprocmask(SIG_BLOCK, &stops, nullptr) != 0) return std::unexpected(last_error());
  Fd stop(::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!stop.valid()) return std::unexpected(last_error());
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);

  std::array<Endpoint, 2> endpoints;
  for (std::size_t i = 0; i < 2; ++i) {
    auto made = make_endpoint(i == 0 ? setup.link_a : setup.link_b, setup.owner, setup.group);
    if (!made) {
      if (i == 1) remove_link_if_ours(endpoints[0]);
      return std::unexpected(made.error());
    }
    endpoints[i] = std::move(*made);
  }
  Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch.valid()) return std::unexpected(last_error());
  for (auto& endpoint : endpoints) {
    endpoint.events = watch.get();
    endpoint.watch = ::inotify_add_watch(watch.get(), endpoint.slave_path.c_str(), IN_OPEN | IN_CLOSE);
    if (endpoint.watch < 0) return std::unexpected(last_error());
  }
  const char signal_byte = 1;
  (void)write_all(ready.get(), std::string_view(&signal_byte, 1));
  ready.reset(-1);

  auto directions = std::make_unique<std::array<Direction, 2>>();  // [0]: A to B, [1]: B to A
  for (;;) {
    for (auto& endpoint : endpoints) {
      if (!endpoint.open && slave_open(endpoint)) endpoint.open = true;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      read_side(endpoints[i], (*directions)[i]);
      write_side(endpoints[1 - i], (*directions)[i]);
    }

    std::array<pollfd, 4> waits{pollfd{stop.get(), POLLIN, 0}, pollfd{watch.get(), POLLIN, 0}};
    std::array<std::size_t, 2> polled{};
    std::size_t count = 0;
    bool any_closed = false;
    for (std::size_t i = 0; i < 2; ++i) {
      // A closed endpoint's master reports a hang-up all the time; it is looked at again when a
      // file event or the re-check comes.
      if (!endpoints[i].open) {
        any_closed = true;
        continue;
      }
      short events = 0;
      if (!(*directions)[i].full()) events |= POLLIN;
      if (!(*directions)[1 - i].empty()) events |= POLLOUT;
      waits[2 + count] = pollfd{endpoints[i].master.get(), events, 0};
      polled[count++] = i;
    }
    if (::poll(waits.data(), 2 + count, any_closed ? closed_recheck_ms : -1) < 0 && errno != EINTR) {
      return std::unexpected(last_error());
    }
    if (waits[0].revents & POLLIN) break;
    // The last program closed the endpoint: what it wrote is still read above, while it lasts.
    for (std::size_t k = 0; k < count; ++k) {
      if (waits[2 + k].revents & POLLHUP) mark_closed(endpoints[polled[k]]);
    }
    if (waits[1].revents & POLLIN) {
      // A program that opened and closed an endpoint between two looks still leaves its
      // exclusive flag behind.
      const auto closed = read_close_events(endpoints);
      for (std::size_t i = 0; i < 2; ++i) {
        if (closed[i] && !endpoints[i].open && !slave_open(endpoints[i])) clear_exclusive(endpoints[i]);
      }
    }
  }

  for (const auto& endpoint : endpoints) remove_link_if_ours(endpoint);
  ::unlink(setup.pid_path.c_str());
  return {};
}

}  // namespace wren::os
