#include "pty_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "os/linux/posix_files.hpp"

namespace wren::os {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t copy_buffer_size = 64 * 1024;
// How often an endpoint that nobody has open is looked at again, in case its opening raised no
// file event (an open through TIOCGPTPEER).
constexpr int closed_recheck_ms = 200;
// Takes a copying thread out of a blocking read or write when the relay stops, or when the
// endpoint it writes into lost its last user.
constexpr int interrupt_signal = SIGUSR1;
// How long the relay's thread waits for a copying thread before interrupting it again: a signal
// that came just before the thread entered its read or write does not wake it.
constexpr auto interrupt_retry = std::chrono::milliseconds(10);
// A process of the relay is replaced no sooner than this after the one before it started, so one
// that fails as it starts does not make the relay spin.
constexpr auto replace_pause = std::chrono::milliseconds(100);

// Where one of the relay's files is: its folder, reached following no link and changed by nobody
// but root (or the relay's own user), and its name there.
struct Place {
  Fd folder;
  std::string name;
};

Result<Place> place_of(const std::string& path) {
  auto folder = open_trusted_folder(parent_folder(path));
  if (!folder) return std::unexpected(folder.error());
  return Place{std::move(*folder), last_component(path)};
}

struct Endpoint {
  Fd master;
  std::string slave_path;
  Place link;
  int watch = -1;  // this endpoint's watch on the copier's file-event descriptor
};

Result<Endpoint> make_endpoint(const std::string& link, uid_t owner, gid_t group) {
  Endpoint endpoint;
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
  auto place = place_of(link);
  if (!place) return std::unexpected(place.error());
  endpoint.link = std::move(*place);
  const int folder = endpoint.link.folder.get();
  const std::string temporary = endpoint.link.name + ".new-" + std::to_string(::getpid());
  ::unlinkat(folder, temporary.c_str(), 0);
  if (::symlinkat(name, folder, temporary.c_str()) != 0) return std::unexpected(last_error());
  if (::renameat(folder, temporary.c_str(), folder, endpoint.link.name.c_str()) != 0) {
    return std::unexpected(last_error());
  }
  return endpoint;
}

bool slave_open(const Endpoint& endpoint) {
  pollfd entry{endpoint.master.get(), 0, 0};
  return ::poll(&entry, 1, 0) >= 0 && (entry.revents & POLLHUP) == 0;
}

bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1;
}

void remove_link_if_ours(const Endpoint& endpoint) {
  const Place& link = endpoint.link;
  if (!link.folder.valid()) return;
  char target[256];
  const ssize_t n = ::readlinkat(link.folder.get(), link.name.c_str(), target, sizeof target - 1);
  if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == endpoint.slave_path) {
    ::unlinkat(link.folder.get(), link.name.c_str(), 0);
  }
}

void remove_stale_link(const std::string& path) {
  auto link = place_of(path);
  struct stat found {};
  if (link && ::fstatat(link->folder.get(), link->name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(found.st_mode)) {
    ::unlinkat(link->folder.get(), link->name.c_str(), 0);
  }
}

// What every process of the relay holds, made before its first fork.
struct Relay {
  const RelaySetup& setup;
  Fd lock;
  Place pid_file;
  Place keeper_pid_file;
  Place entry;
  std::array<Endpoint, 2> endpoints;
  Fd stop;     // an event counter, never read: nonzero once the relay is to stop, seen by all
  Fd signals;  // the stop signals of whichever process reads it

  [[nodiscard]] bool stopping() const { return readable(stop.get()); }
  void request_stop() const {
    const std::uint64_t one = 1;
    (void)!::write(stop.get(), &one, sizeof one);
  }
  // Reads this process's pending stop signals; each one asks the whole relay to stop.
  void take_signals() const {
    signalfd_siginfo info{};
    bool any = false;
    while (::read(signals.get(), &info, sizeof info) == sizeof info) any = true;
    if (any) request_stop();
  }
  void remove_traces() const {
    for (const auto& endpoint : endpoints) remove_link_if_ours(endpoint);
    for (const Place* file : {&pid_file, &keeper_pid_file}) ::unlinkat(file->folder.get(), file->name.c_str(), 0);
  }
};

Fd open_process(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

void record_processes(const Relay& relay, pid_t copier, pid_t keeper) {
  (void)replace_file_in(relay.pid_file.folder.get(), relay.pid_file.name, std::to_string(copier) + "\n", 0644);
  (void)replace_file_in(relay.keeper_pid_file.folder.get(), relay.keeper_pid_file.name, std::to_string(keeper) + "\n",
                        0644);
}

// A process of the relay and the handle that tells when it ended.
struct Partner {
  pid_t pid = -1;
  Fd process;
};

int copy(Relay& relay, Partner keeper, Fd ready);
int keep(Relay& relay, Partner copier);

enum class Role : std::uint8_t { copier, keeper };

// Forks the other process of the relay, which runs `life` as `role` with the parent as its partner,
// after closing the parent's own descriptors `private_fds` and recording the two process ids. The
// child never returns into the parent's code (whose threads it does not have): it ends with _exit.
template <class Life>
Result<Partner> fork_partner(const Relay& relay, Role role, std::initializer_list<int> private_fds, Life life) {
  Partner self{::getpid(), open_process(::getpid())};
  if (!self.process.valid()) return std::unexpected(last_error());
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(last_error());
  if (child == 0) {
    for (const int fd : private_fds) ::close(fd);
    const bool copies = role == Role::copier;
    ::prctl(PR_SET_NAME, copies ? "wrenport-relay" : "wrenport-keeper");
    record_processes(relay, copies ? ::getpid() : self.pid, copies ? self.pid : ::getpid());
    ::_exit(life(std::move(self)));
  }
  Partner partner{child, open_process(child)};
  if (!partner.process.valid()) return std::unexpected(last_error());
  return partner;
}

// What the relay's thread and its two copying threads share. A copying thread finds out that an
// endpoint has nobody on it when its read there fails; it tells the relay's thread and waits until
// that thread has a reason to try again (the endpoint was opened, or a program closed it and may
// have left bytes behind). Each endpoint has a gate, held by the thread writing into it while it
// writes and by the relay's thread while it empties the endpoint after its last user left; the
// endpoint is then vacant, and what comes for it is dropped, until the writer finds it open again.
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

  // The gate of endpoint `index` and, while it is held, whether the endpoint is vacant.
  [[nodiscard]] std::timed_mutex& gate(std::size_t index) { return gates_[index]; }
  [[nodiscard]] bool& vacant(std::size_t index) { return vacant_[index]; }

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
  std::array<std::timed_mutex, 2> gates_;
  std::array<bool, 2> vacant_{true, true};  // until a writer has seen the endpoint open
};

// Hands `size` bytes to endpoint `to`. While nobody has it open they are dropped; otherwise a full
// endpoint blocks the write, which holds back the reads feeding it: a slow reader slows the writer
// on the other end instead of losing bytes. False when the relay stops first.
bool deliver(Crossing& crossing, std::size_t to, const Endpoint& endpoint, const char* bytes, std::size_t size) {
  const std::lock_guard gate(crossing.gate(to));
  if (crossing.vacant(to)) {
    if (!slave_open(endpoint)) return true;
    crossing.vacant(to) = false;
  }
  while (size > 0) {
    if (crossing.stopping()) return false;
    const ssize_t n = ::write(endpoint.master.get(), bytes, size);
    if (n > 0) {
      bytes += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR && slave_open(endpoint)) continue;
    // Its last user closed it while the write waited for room, or it takes nothing: the rest is
    // dropped.
    return true;
  }
  return true;
}

// One direction of the null modem: blocking reads from one master, each handed in full to the
// other before the next read, so bytes keep their order.
void copy_direction(Crossing& crossing, std::size_t from, int from_master, const Endpoint& to) {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, interrupt_signal);
  ::pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  std::vector<char> bytes(copy_buffer_size);
  while (!crossing.stopping()) {
    const ssize_t n = ::read(from_master, bytes.data(), bytes.size());
    if (n > 0) {
      if (!deliver(crossing, 1 - from, to, bytes.data(), static_cast<std::size_t>(n))) break;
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
                                  std::cref(endpoints[1 - i]));
      }
    } catch (const std::system_error& failure) {
      return std::unexpected(error_from_errno(failure.code().value()));
    }
    return {};
  }

  // Relay's thread: endpoint `index` lost its last user. Takes its gate from the thread writing
  // into it (interrupting a write that waits for room nobody will make), marks it vacant, drops
  // what its last user left unread and clears its exclusive flag: a pty keeps that flag after the
  // program that set it has closed it, which would lock everybody but root out. Opening the
  // endpoint for that raises file events of its own, which the caller reads and drops. False, with
  // nothing done, when a program opened the endpoint again meanwhile.
  bool vacate(std::size_t index, const Endpoint& endpoint) {
    auto& gate = crossing_.gate(index);
    while (!gate.try_lock_for(interrupt_retry)) {
      if (slave_open(endpoint)) return false;
      ::pthread_kill(threads_[1 - index].native_handle(), interrupt_signal);
    }
    const std::lock_guard held(gate, std::adopt_lock);
    crossing_.vacant(index) = true;
    Fd peer(::ioctl(endpoint.master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (peer.valid()) {
      (void)::ioctl(peer.get(), TIOCNXCL);
      (void)::tcflush(peer.get(), TCIFLUSH);
    }
    return true;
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

// The copier's life: moves the bytes, and starts a new keeper whenever its keeper ends unasked.
// Writes the ready byte once both copying threads run. Its exit status.
int copy(Relay& relay, Partner keeper, Fd ready) {
  Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch.valid()) return 1;
  auto& endpoints = relay.endpoints;
  for (auto& endpoint : endpoints) {
    endpoint.watch = ::inotify_add_watch(watch.get(), endpoint.slave_path.c_str(), IN_OPEN | IN_CLOSE);
    if (endpoint.watch < 0) return 1;
  }
  Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.valid()) return 1;
  const int wake_fd = wake.get();
  Crossing crossing(std::move(wake));
  {
    Copiers copiers(crossing);
    if (!copiers.start(endpoints)) return 1;
    if (ready.valid()) {
      const char signal_byte = 1;
      (void)write_all(ready.get(), std::string_view(&signal_byte, 1));
      ready.reset(-1);
    }

    // Taken as open at first: one that is closed now may hold what a user left unread before this
    // copier started.
    std::array<bool, 2> seen_open{true, true};
    std::array<bool, 2> closed_events{};
    Clock::time_point keeper_started = Clock::now();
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
        // The last program closed it, or a program opened and closed it between two looks.
        if ((seen_open[i] || closed_event) && copiers.vacate(i, endpoints[i])) {
          seen_open[i] = false;
          // Its own events are dropped, the other endpoint's kept.
          const auto later = read_close_events(watch.get(), endpoints);
          closed_events[1 - i] = closed_events[1 - i] || later[1 - i];
        }
        // What a program wrote before it closed the endpoint is still read and passed on.
        if (closed_event) crossing.retry(i);
      }

      if (!keeper.process.valid() && Clock::now() >= keeper_started + replace_pause) {
        keeper_started = Clock::now();
        if (auto started = fork_partner(relay, Role::keeper, {watch.get(), wake_fd},
                                        [&relay](Partner copier) { return keep(relay, std::move(copier)); })) {
          keeper = std::move(*started);
        }
      }

      std::array<pollfd, 5> waits{pollfd{relay.stop.get(), POLLIN, 0}, pollfd{relay.signals.get(), POLLIN, 0},
                                  pollfd{watch.get(), POLLIN, 0}, pollfd{crossing.wake_fd(), POLLIN, 0},
                                  pollfd{keeper.process.get(), POLLIN, 0}};
      const bool pending = closed_events[0] || closed_events[1];
      const int timeout = pending ? 0 : any_closed || !keeper.process.valid() ? closed_recheck_ms : -1;
      if (::poll(waits.data(), waits.size(), timeout) < 0 && errno != EINTR) {
        relay.request_stop();
        break;
      }
      if (waits[1].revents & POLLIN) relay.take_signals();
      if (relay.stopping()) break;
      if (waits[3].revents & POLLIN) drain(crossing.wake_fd());
      if (waits[4].revents & POLLIN) {
        // Killed: a new keeper is started at once, unless the relay was told to stop meanwhile.
        keeper.process.reset(-1);
        (void)::waitpid(keeper.pid, nullptr, WNOHANG);
      }
      const auto events = read_close_events(watch.get(), endpoints);
      for (std::size_t i = 0; i < 2; ++i) closed_events[i] = closed_events[i] || events[i];
    }
  }
  // The keeper removes what the relay leaves once this copier has ended; without a keeper, this
  // copier is the last of the relay.
  if (!keeper.process.valid() || readable(keeper.process.get())) relay.remove_traces();
  return 0;
}

// Whether the pair's registry entry is still there.
bool entry_present(const Relay& relay) {
  struct stat found {};
  return ::fstatat(relay.entry.folder.get(), relay.entry.name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0;
}

// The keeper's life: holds the pair while its copier copies, and starts a new copier whenever that
// one ends unasked. Once the relay stops and its copier has ended, removes what the relay leaves.
int keep(Relay& relay, Partner copier) {
  // Removing the entry changes its link count (IN_ATTRIB) before the inode goes.
  Fd entry(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!entry.valid() ||
      ::inotify_add_watch(entry.get(), relay.setup.entry_path.c_str(), IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW) < 0) {
    relay.request_stop();
  }
  Clock::time_point copier_started = Clock::now();
  for (;;) {
    const bool stopping = relay.stopping();
    if (!copier.process.valid() || readable(copier.process.get())) {
      copier.process.reset(-1);
      (void)::waitpid(copier.pid, nullptr, WNOHANG);
      if (stopping) break;
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(copier_started + replace_pause - Clock::now());
      std::array<pollfd, 2> stops{pollfd{relay.stop.get(), POLLIN, 0}, pollfd{relay.signals.get(), POLLIN, 0}};
      if (wait.count() > 0 && ::poll(stops.data(), stops.size(), static_cast<int>(wait.count())) != 0) {
        relay.take_signals();
        continue;
      }
      copier_started = Clock::now();
      if (auto started = fork_partner(relay, Role::copier, {entry.get()},
                                      [&relay](Partner keeper) { return copy(relay, std::move(keeper), Fd()); })) {
        copier = std::move(*started);
      }
      continue;
    }
    // Once stopping, only the copier's end is waited for.
    std::array<pollfd, 4> waits{pollfd{copier.process.get(), POLLIN, 0}, pollfd{stopping ? -1 : relay.stop.get(), POLLIN, 0},
                                pollfd{relay.signals.get(), POLLIN, 0}, pollfd{entry.get(), POLLIN, 0}};
    if (::poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR) relay.request_stop();
    if (waits[2].revents & POLLIN) relay.take_signals();
    if (waits[3].revents & POLLIN) {
      drain(entry.get());
      if (!entry_present(relay)) relay.request_stop();
    }
  }
  relay.remove_traces();
  return 0;
}

void ignore_interrupt(int) {}

}  // namespace

Result<void> run_pty_relay(const RelaySetup& setup, int ready_fd) {
  Fd ready(ready_fd);
  auto lock = place_of(setup.lock_path);
  auto pid_file = place_of(setup.pid_path);
  auto keeper_pid_file = place_of(setup.keeper_pid_path);
  auto entry = place_of(setup.entry_path);
  for (const auto* place : {&lock, &pid_file, &keeper_pid_file, &entry}) {
    if (!*place) return std::unexpected(place->error());
  }
  // Readable by root only, or whoever could open it could hold it shared, and the relay would look
  // gone and could not start again.
  auto lock_file = open_private_lock_file(lock->folder.get(), lock->name);
  if (!lock_file) return std::unexpected(lock_file.error());
  Relay relay{setup, std::move(*lock_file), std::move(*pid_file), std::move(*keeper_pid_file), std::move(*entry), {}, Fd(),
              Fd()};
  if (::flock(relay.lock.get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(last_error());
  for (const auto* link : {&setup.link_a, &setup.link_b}) remove_stale_link(*link);

  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  if (::sigprocmask(SIG_BLOCK, &stops, nullptr) != 0) return std::unexpected(last_error());
  relay.signals = Fd(::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!relay.signals.valid()) return std::unexpected(last_error());
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction interrupt {};
  interrupt.sa_handler = ignore_interrupt;  // no SA_RESTART: a blocked read or write ends with EINTR
  sigemptyset(&interrupt.sa_mask);
  if (::sigaction(interrupt_signal, &interrupt, nullptr) != 0) return std::unexpected(last_error());
  relay.stop = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!relay.stop.valid()) return std::unexpected(last_error());

  for (std::size_t i = 0; i < 2; ++i) {
    auto made = make_endpoint(i == 0 ? setup.link_a : setup.link_b, setup.owner, setup.group);
    if (!made) {
      relay.remove_traces();
      return std::unexpected(made.error());
    }
    relay.endpoints[i] = std::move(*made);
  }

  ::prctl(PR_SET_NAME, "wrenport-keeper");
  auto copier = fork_partner(relay, Role::copier, {}, [&relay, &ready](Partner keeper) {
    return copy(relay, std::move(keeper), std::move(ready));
  });
  ready.reset(-1);
  if (!copier) {
    relay.remove_traces();
    return std::unexpected(copier.error());
  }
  (void)keep(relay, std::move(*copier));
  return {};
}

}  // namespace wren::os
