#include "os/linux/pty_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "os/linux/posix_files.hpp"

namespace wren::os {

namespace {

constexpr std::size_t copy_buffer_size = 64 * 1024;
// How often an endpoint that nobody has open is looked at again, in case its opening raised no
// file event (an open through TIOCGPTPEER).
constexpr int closed_recheck_ms = 200;
// Takes a copying thread out of a blocking read or write when the relay stops.
constexpr int interrupt_signal = SIGUSR1;
// How long the stopping relay waits for a copying thread before interrupting it again: a signal
// that came just before the thread entered its read or write does not wake it.
constexpr auto interrupt_retry = std::chrono::milliseconds(10);

struct Endpoint {
  Fd master;
  std::string slave_path;
  std::string link;
  int watch = -1;  // this endpoint's watch on the relay's file-event descriptor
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

// What the relay's thread and its two copying threads share. A copying thread finds out that an
// endpoint has nobody on it when its read or write there fails; it tells the relay's thread and
// waits until that thread has a reason to try again (the endpoint was opened, or a program closed
// it and may have left bytes behind). The relay's thread does everything else about opening and
// closing.
class Crossing {
 public:
  explicit Crossing(Fd wake) : wake_(std::move(wake)) {}

  [[nodiscard]] int wake_fd() const { return wake_.get(); }
  [[nodiscard]] bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  // Copying thread: endpoint `index` has nobody on it. False when the relay stops first.
  [[nodiscard]] bool wait_for_retry(std::size_t index) {
    std::unique_lock lock(mutex_);
    const std::uint64_t round = rounds_[index];
    reported_[index] = true;
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    changed_.wait(lock, [&] { return rounds_[index] != round || stopping(); });
    return !stopping();
  }

  // Relay's thread: whether a copying thread found `index` with nobody on it since the last call.
  [[nodiscard]] bool take_report(std::size_t index) {
    const std::lock_guard lock(mutex_);
    return std::exchange(reported_[index], false);
  }

  // Relay's thread: the copying threads waiting on `index` try again.
  void retry(std::size_t index) {
    {
      const std::lock_guard lock(mutex_);
      ++rounds_[index];
    }
    changed_.notify_all();
  }

  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_.store(true, std::memory_order_release);
    }
    changed_.notify_all();
  }

  void finished(std::size_t direction) {
    {
      const std::lock_guard lock(mutex_);
      finished_[direction] = true;
    }
    changed_.notify_all();
  }

  // Waits a short while for the copying thread of `direction` to end; true once it has.
  [[nodiscard]] bool wait_finished(std::size_t direction) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, interrupt_retry, [&] { return finished_[direction]; });
  }

 private:
  Fd wake_;  // an event counter the relay's thread waits on
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> stopping_{false};
  std::array<std::uint64_t, 2> rounds_{};
  std::array<bool, 2> reported_{};
  std::array<bool, 2> finished_{};
};

// Hands `size` bytes to endpoint `to`, waiting for a user while nobody has it open. A full
// endpoint blocks the write, which holds back the reads feeding it: a slow reader slows the
// writer on the other end instead of losing bytes. False when the relay stops first.
bool deliver(Crossing& crossing, std::size_t to, int master, const char* bytes, std::size_t size) {
  while (size > 0) {
    if (crossing.stopping()) return false;
    const ssize_t n = ::write(master, bytes, size);
    if (n > 0) {
      bytes += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EIO: nobody has the endpoint open; the bytes wait for its next user.
    if (!crossing.wait_for_retry(to)) return false;
  }
  return true;
}

// One direction of the null modem: blocking reads from one master, each written in full to the
// other before the next read, so bytes keep their order.
void copy_direction(Crossing& crossing, std::size_t from, int from_master, int to_master) {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, interrupt_signal);
  ::pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  std::vector<char> bytes(copy_buffer_size);
  while (!crossing.stopping()) {
    const ssize_t n = ::read(from_master, bytes.data(), bytes.size());
    if (n > 0) {
      if (!deliver(crossing, 1 - from, to_master, bytes.data(), static_cast<std::size_t>(n))) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EIO: nobody has the endpoint open and nothing is left to read.
    if (!crossing.wait_for_retry(from)) break;
  }
  crossing.finished(from);
}

// The two copying threads; stopped and joined when this goes, also on a failure while starting.
class Copiers {
 public:
  explicit Copiers(Crossing& crossing) : crossing_(crossing) {}
  Copiers(const Copiers&) = delete;
  Copiers& operator=(const Copiers&) = delete;

  ~Copiers() {
    crossing_.stop();
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      if (!threads_[i].joinable()) continue;
      do {
        ::pthread_kill(threads_[i].native_handle(), interrupt_signal);
      } while (!crossing_.wait_finished(i));
      threads_[i].join();
    }
  }

  [[nodiscard]] Result<void> start(const std::array<Endpoint, 2>& endpoints) {
    try {
      for (std::size_t i = 0; i < 2; ++i) {
        threads_[i] = std::thread(copy_direction, std::ref(crossing_), i, endpoints[i].master.get(),
                                  endpoints[1 - i].master.get());
      }
    } catch (const std::system_error& failure) {
      return std::unexpected(error_from_errno(failure.code().value()));
    }
    return {};
  }

 private:
  Crossing& crossing_;
  std::array<std::thread, 2> threads_;
};

void drain(int fd) {
  char buffer[4096];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

// Reads the pending file events: for each endpoint, whether a program closed it.
std::array<bool, 2> read_close_events(int events, const std::array<Endpoint, 2>& endpoints) {
  alignas(inotify_event) char buffer[4096];
  std::array<bool, 2> closed{};
  for (;;) {
    const ssize_t n = ::read(events, buffer, sizeof buffer);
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
// raises file events of its own, which the caller reads and drops.
void clear_exclusive(const Endpoint& endpoint) {
  Fd peer(::ioctl(endpoint.master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (peer.valid()) (void)::ioctl(peer.get(), TIOCNXCL);
}

void remove_link_if_ours(const Endpoint& endpoint) {
  char target[256];
  const ssize_t n = ::readlink(endpoint.link.c_str(), target, sizeof target - 1);
  if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == endpoint.slave_path) ::unlink(endpoint.link.c_str());
}

void ignore_interrupt(int) {}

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
  struct sigaction interrupt {};
  interrupt.sa_handler = ignore_interrupt;  // no SA_RESTART: a blocked read or write ends with EINTR
  sigemptyset(&interrupt.sa_mask);
  if (::sigaction(interrupt_signal, &interrupt, nullptr) != 0) return std::unexpected(last_error());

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
    endpoint.watch = ::inotify_add_watch(watch.get(), endpoint.slave_path.c_str(), IN_OPEN | IN_CLOSE);
    if (endpoint.watch < 0) return std::unexpected(last_error());
  }
  Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.valid()) return std::unexpected(last_error());
  Crossing crossing(std::move(wake));
  Copiers copiers(crossing);
  if (auto started = copiers.start(endpoints); !started) return started;

  const char signal_byte = 1;
  (void)write_all(ready.get(), std::string_view(&signal_byte, 1));
  ready.reset(-1);

  std::array<bool, 2> seen_open{};
  std::array<bool, 2> closed_events{};
  for (;;) {
    bool any_closed = false;
    for (std::size_t i = 0; i < 2; ++i) {
      const bool reported = crossing.take_report(i);
      const bool closed_event = std::exchange(closed_events[i], false);
      if (slave_open(endpoints[i])) {
        // A copying thread may have found it closed just before a program opened it again.
        if (!seen_open[i] || reported) crossing.retry(i);
        seen_open[i] = true;
        continue;
      }
      any_closed = true;
      // The last program closed it, or a program opened and closed it between two looks: either
      // leaves its exclusive flag behind.
      if (seen_open[i] || closed_event) {
        seen_open[i] = false;
        clear_exclusive(endpoints[i]);
        // Its own events are dropped, the other endpoint's kept.
        const auto later = read_close_events(watch.get(), endpoints);
        closed_events[1 - i] = closed_events[1 - i] || later[1 - i];
      }
      // What a program wrote before it closed the endpoint is still read and passed on.
      if (closed_event) crossing.retry(i);
    }

    std::array<pollfd, 3> waits{pollfd{stop.get(), POLLIN, 0}, pollfd{watch.get(), POLLIN, 0},
                                pollfd{crossing.wake_fd(), POLLIN, 0}};
    const bool pending = closed_events[0] || closed_events[1];
    if (::poll(waits.data(), waits.size(), pending ? 0 : any_closed ? closed_recheck_ms : -1) < 0 && errno != EINTR) {
      return std::unexpected(last_error());
    }
    if (waits[0].revents & POLLIN) break;
    if (waits[2].revents & POLLIN) drain(crossing.wake_fd());
    const auto events = read_close_events(watch.get(), endpoints);
    for (std::size_t i = 0; i < 2; ++i) closed_events[i] = closed_events[i] || events[i];
  }

  for (const auto& endpoint : endpoints) remove_link_if_ours(endpoint);
  ::unlink(setup.pid_path.c_str());
  return {};
}

}  // namespace wren::os
