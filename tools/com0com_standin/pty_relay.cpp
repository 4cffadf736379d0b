#include "pty_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "os/linux/posix_files.hpp"
#include "os/linux/relay_service.hpp"
#include "os/linux/virtual_pair_registry.hpp"

namespace wren::os {

namespace {

using Clock = std::chrono::steady_clock;

// What one read takes from an endpoint; a direction holds at most this much that the other end has
// not taken yet.
constexpr std::size_t chunk_size = 64 * 1024;
// How often endpoints that nobody has open are looked at again, in case a file event was missed.
constexpr int vacant_recheck_ms = 200;
// A process of the service is replaced no sooner than this after the one before it started, so one
// that fails as it starts does not make the service spin.
constexpr auto replace_pause = std::chrono::milliseconds(100);
// How long the copier waits for the keeper's answer before it replaces the keeper.
constexpr auto keeper_answer_limit = std::chrono::seconds(1);
constexpr std::size_t request_limit = 512;

Fd open_process(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

bool readable(int fd, int timeout_ms = 0) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, timeout_ms) == 1;
}

struct ServedPair;

struct Endpoint {
  Fd master;
  std::string slave;  // "/dev/pts/N"
  std::string link;   // its device path
  // The copier's own state, set afresh by every copier.
  ServedPair* pair = nullptr;
  std::size_t side = 0;
  int watch = -1;
  bool vacant = true;       // nobody has it open: what comes for it is dropped
  bool registered = false;  // its master is in the copying epoll set
  std::uint32_t interest = 0;
  unsigned own_closes = 0;  // closing events of the copier's own opens still to come
  std::string pending;      // read from this endpoint, not yet taken by the other
  std::size_t pending_at = 0;

  [[nodiscard]] bool has_pending() const { return pending_at < pending.size(); }
};

struct ServedPair {
  std::string bus;     // "ROOT\COM0COM\0000"
  std::string folder;  // its folder's name in the registry
  std::array<Endpoint, 2> ends;
  Fd alive;  // the liveness FIFO, held open for reading and never read
};

// By bus id; a pair stays where it is in the map while it is served, so the copier can point at it.
using Table = std::map<std::string, ServedPair>;

bool hung_up(const Endpoint& endpoint) {
  pollfd entry{endpoint.master.get(), 0, 0};
  return ::poll(&entry, 1, 0) >= 0 && (entry.revents & POLLHUP) != 0;
}

// The folder of the device path `link`, reached following no link and changed by nobody but root.
Result<Fd> link_folder(const std::string& link) { return open_trusted_folder(parent_folder(link)); }

void remove_link_if_ours(const Endpoint& endpoint) {
  auto folder = link_folder(endpoint.link);
  if (!folder) return;
  const std::string name = last_component(endpoint.link);
  char target[256];
  const ssize_t n = ::readlinkat(folder->get(), name.c_str(), target, sizeof target - 1);
  if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == endpoint.slave) {
    ::unlinkat(folder->get(), name.c_str(), 0);
  }
}

Result<Endpoint> make_endpoint(const std::string& link, uid_t owner, gid_t group) {
  Endpoint endpoint;
  endpoint.link = link;
  endpoint.master = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!endpoint.master.valid()) return std::unexpected(last_error());
  const int master = endpoint.master.get();
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) return std::unexpected(last_error());
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) return std::unexpected(last_error());
  endpoint.slave = name;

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
  auto folder = link_folder(link);
  if (!folder) return std::unexpected(folder.error());
  const std::string final_name = last_component(link);
  const std::string temporary = final_name + ".new-" + std::to_string(::getpid());
  ::unlinkat(folder->get(), temporary.c_str(), 0);
  if (::symlinkat(name, folder->get(), temporary.c_str()) != 0) return std::unexpected(last_error());
  if (::renameat(folder->get(), temporary.c_str(), folder->get(), final_name.c_str()) != 0) {
    const Error error = last_error();
    ::unlinkat(folder->get(), temporary.c_str(), 0);
    return std::unexpected(error);
  }
  return endpoint;
}

// The pair's liveness FIFO, made afresh in its folder and opened for reading. Nobody but root may
// read it (so nobody else can make the pair look served); everyone may open it for writing, and
// what they write costs at most one page, which nobody reads.
Result<Fd> open_liveness(int pair_folder) {
  const std::string name(relay_alive_name);
  if (::unlinkat(pair_folder, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(last_error());
  if (::mkfifoat(pair_folder, name.c_str(), 0600) != 0) return std::unexpected(last_error());
  Fd alive(::openat(pair_folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!alive.valid()) return std::unexpected(last_error());
  struct stat info {};
  if (::fstat(alive.get(), &info) != 0) return std::unexpected(last_error());
  if (!S_ISFIFO(info.st_mode) || info.st_uid != 0) return std::unexpected(error_from_errno(EPERM));
  if (::fchmod(alive.get(), 0622) != 0) return std::unexpected(last_error());
  (void)::fcntl(alive.get(), F_SETPIPE_SZ, static_cast<int>(::sysconf(_SC_PAGESIZE)));
  return alive;
}

Result<ServedPair> make_served_pair(const VirtualPairRegistry& registry, const RegisteredPair& registered) {
  ServedPair pair;
  pair.bus = registered.bus_id;
  pair.folder = VirtualPairRegistry::folder_name(registered.bus_id);
  for (std::size_t side = 0; side < 2; ++side) {
    const std::string& link = registered.link(side == 0 ? PairSide::a : PairSide::b);
    // A link left at the device path points at a pty that nobody serves.
    if (auto folder = link_folder(link)) {
      struct stat found {};
      const std::string name = last_component(link);
      if (::fstatat(folder->get(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(found.st_mode)) {
        ::unlinkat(folder->get(), name.c_str(), 0);
      }
    }
    auto endpoint = make_endpoint(link, registered.owner_uid, registered.owner_gid);
    if (!endpoint) {
      for (std::size_t made = 0; made < side; ++made) remove_link_if_ours(pair.ends[made]);
      return std::unexpected(endpoint.error());
    }
    pair.ends[side] = std::move(*endpoint);
  }
  auto folder = registry.open_pair_folder(registered);
  auto alive = folder ? open_liveness(folder->get()) : Result<Fd>(std::unexpected(folder.error()));
  if (!alive) {
    for (const auto& endpoint : pair.ends) remove_link_if_ours(endpoint);
    return std::unexpected(alive.error());
  }
  pair.alive = std::move(*alive);
  return pair;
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

int copy(Service& service, Partner keeper);
int keep(Service& service, Partner copier);

enum class Role : std::uint8_t { copier, keeper };

// Forks the other process of the service, which runs `life` with the parent as its partner, after
// closing the parent's own descriptors `private_fds`, and records both process ids. The child never
// returns into the parent's code: it ends with _exit.
template <class Life>
Result<Partner> fork_partner(const Service& service, Role role, const std::vector<int>& private_fds, Life life) {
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
    ::_exit(life(std::move(self)));
  }
  // Recorded before the parent goes on, so an answer it gives names both of its processes.
  service.record_processes(role == Role::copier ? child : self.pid, role == Role::copier ? self.pid : child);
  Partner partner{child, open_process(child), std::move(parent_end), Clock::now()};
  if (!partner.process.valid()) return std::unexpected(last_error());
  return partner;
}

// Messages between copier and keeper: fields separated by NUL, the pair's descriptors alongside.
// "hold" bus folder slave-a link-a slave-b link-b (with master-a, master-b, alive), "drop" bus;
// answered with "ok".
std::optional<std::pair<std::string, std::vector<Fd>>> receive_message(int channel) {
  char text[4096];
  std::vector<Fd> fds;
  const long n = receive_with_fds(channel, text, sizeof text, fds, MSG_DONTWAIT);
  if (n <= 0) return std::nullopt;
  return std::pair(std::string(text, static_cast<std::size_t>(n)), std::move(fds));
}

std::vector<std::string> fields_of(std::string_view text) {
  std::vector<std::string> fields;
  for (;;) {
    const std::size_t end = text.find('\0');
    fields.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) return fields;
    text.remove_prefix(end + 1);
  }
}

// The keeper's life: holds every pair while its copier copies, takes the copier's changes of the
// table, and starts a new copier whenever that one ends unasked.
int keep(Service& service, Partner copier) {
  for (;;) {
    if (service.stopping()) break;
    if (!copier.process.valid() || readable(copier.process.get())) {
      copier.process.reset(-1);
      (void)::waitpid(copier.pid, nullptr, WNOHANG);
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
      } else {
        copier = Partner{-1, Fd(), Fd(), started};
      }
      continue;
    }
    std::array<pollfd, 4> waits{pollfd{copier.process.get(), POLLIN, 0}, pollfd{service.stop.get(), POLLIN, 0},
                                pollfd{service.signals.get(), POLLIN, 0}, pollfd{copier.channel.get(), POLLIN, 0}};
    if (::poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR) service.request_stop();
    if (waits[2].revents & POLLIN) service.take_signals();
    if ((waits[3].revents & POLLIN) == 0) continue;
    auto message = receive_message(copier.channel.get());
    if (!message) continue;
    auto& [text, fds] = *message;
    const auto fields = fields_of(text);
    if (fields[0] == "hold" && fields.size() == 7 && fds.size() == 3) {
      ServedPair pair;
      pair.bus = fields[1];
      pair.folder = fields[2];
      for (std::size_t side = 0; side < 2; ++side) {
        pair.ends[side].slave = fields[3 + 2 * side];
        pair.ends[side].link = fields[4 + 2 * side];
        pair.ends[side].master = std::move(fds[side]);
      }
      pair.alive = std::move(fds[2]);
      service.table.insert_or_assign(pair.bus, std::move(pair));
    } else if (fields[0] == "drop" && fields.size() == 2) {
      service.table.erase(fields[1]);
    }
    (void)send_with_fds(copier.channel.get(), "ok", {});
  }
  service.remove_traces();
  return 0;
}

// A connection whose request line is still coming.
struct Client {
  Fd socket;
  std::string line;
};

class Copier {
 public:
  Copier(Service& service, Partner keeper) : service_(service), keeper_(std::move(keeper)) {}

  int run();

 private:
  bool start();
  void start_copying(ServedPair& pair);
  void stop_copying(Endpoint& endpoint);
  void set_interest(Endpoint& endpoint);
  void pump(ServedPair& pair);
  void flush(Endpoint& from, Endpoint& to);
  void forward(Endpoint& from, Endpoint& to, const char* bytes, std::size_t size);
  void went_vacant(Endpoint& endpoint);
  void vacate(Endpoint& endpoint);
  void opened(Endpoint& endpoint);
  void read_file_events();
  void recheck_vacant();
  void accept_clients();
  void serve_client(int fd);
  void answer(int fd, std::string_view line, bool with_processes = false);
  std::string serve(const std::string& bus);
  void release(std::string bus);
  bool tell_keeper(const std::string& text, const std::vector<int>& fds);
  void replace_keeper();
  void end_service();
  [[nodiscard]] std::vector<int> own_fds() const;
  [[nodiscard]] bool any_vacant() const;

  Service& service_;
  Partner keeper_;
  Fd control_;  // epoll set of the listener, file events, signals, stop, keeper, clients
  Fd copying_;  // epoll set of the served endpoints' masters
  Fd events_;   // the one inotify instance
  int registry_watch_ = -1;
  std::map<int, Endpoint*> watches_;
  std::map<int, Client> clients_;
  bool ended_ = false;
};

std::vector<int> Copier::own_fds() const {
  std::vector<int> fds{control_.get(), copying_.get(), events_.get(), keeper_.channel.get(), keeper_.process.get()};
  for (const auto& [fd, client] : clients_) fds.push_back(fd);
  return fds;
}

bool Copier::any_vacant() const {
  for (const auto& [bus, pair] : service_.table) {
    for (const auto& endpoint : pair.ends) {
      if (endpoint.vacant) return true;
    }
  }
  return false;
}

void add_to(int set, int fd, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  (void)::epoll_ctl(set, EPOLL_CTL_ADD, fd, &event);
}

// What a copier knew of an endpoint; one inherited from another process knew it of that process's
// sets and watches.
void forget_copying(Endpoint& endpoint) {
  endpoint.watch = -1;
  endpoint.registered = false;
  endpoint.interest = 0;
  endpoint.own_closes = 0;
  endpoint.pending.clear();
  endpoint.pending_at = 0;
}

bool Copier::start() {
  control_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
  copying_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
  events_ = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!control_.valid() || !copying_.valid() || !events_.valid()) return false;
  for (const int fd : {service_.listener.get(), events_.get(), service_.signals.get(), service_.stop.get(),
                       keeper_.process.get()}) {
    add_to(control_.get(), fd, EPOLLIN);
  }
  // A pair whose registry folder goes (deleted, or renamed away to be deleted) is let go.
  if (auto registry = service_.registry.open_registry_folder()) {
    registry_watch_ = ::inotify_add_watch(events_.get(), path_through(registry->get(), "").c_str(),
                                          IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
  }
  std::vector<std::string> gone;
  for (auto& [bus, pair] : service_.table) {
    for (auto& endpoint : pair.ends) forget_copying(endpoint);
    RegisteredPair registered;
    registered.bus_id = bus;
    if (!service_.registry.open_pair_folder(registered)) gone.push_back(bus);
  }
  for (const auto& bus : gone) release(bus);
  for (auto& [bus, pair] : service_.table) start_copying(pair);
  return true;
}

// Takes up a pair this copier did not serve before (new, or inherited from the process before it).
// An endpoint that is closed now may hold what its user left unread, and its exclusive flag.
void Copier::start_copying(ServedPair& pair) {
  for (std::size_t side = 0; side < 2; ++side) {
    Endpoint& endpoint = pair.ends[side];
    forget_copying(endpoint);
    endpoint.pair = &pair;
    endpoint.side = side;
    endpoint.watch = ::inotify_add_watch(events_.get(), endpoint.slave.c_str(), IN_OPEN | IN_CLOSE);
    if (endpoint.watch >= 0) watches_[endpoint.watch] = &endpoint;
    endpoint.vacant = hung_up(endpoint);
    if (endpoint.vacant) vacate(endpoint);
  }
  pump(pair);
}

void Copier::stop_copying(Endpoint& endpoint) {
  if (endpoint.registered) (void)::epoll_ctl(copying_.get(), EPOLL_CTL_DEL, endpoint.master.get(), nullptr);
  endpoint.registered = false;
  if (endpoint.watch >= 0) {
    ::inotify_rm_watch(events_.get(), endpoint.watch);
    watches_.erase(endpoint.watch);
  }
  endpoint.watch = -1;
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

// Whether nobody has the endpoint open as bytes come for it: its opening may not have been seen
// yet.
bool still_vacant(Endpoint& endpoint) {
  if (endpoint.vacant && !hung_up(endpoint)) endpoint.vacant = false;
  return endpoint.vacant;
}

// Hands bytes from `from` to `to`: what `to` does not take now waits, and holds `from` back.
void Copier::forward(Endpoint& from, Endpoint& to, const char* bytes, std::size_t size) {
  if (still_vacant(to)) return;  // nobody on the other end: dropped
  const ssize_t n = ::write(to.master.get(), bytes, size);
  const std::size_t taken = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (taken < size) {
    from.pending.assign(bytes + taken, size - taken);
    from.pending_at = 0;
  }
}

void Copier::flush(Endpoint& from, Endpoint& to) {
  if (!from.has_pending()) return;
  if (still_vacant(to)) {
    from.pending.clear();
    from.pending_at = 0;
    return;
  }
  const ssize_t n = ::write(to.master.get(), from.pending.data() + from.pending_at, from.pending.size() - from.pending_at);
  if (n > 0) from.pending_at += static_cast<std::size_t>(n);
  if (!from.has_pending()) {
    from.pending.clear();
    from.pending_at = 0;
  }
}

// Moves what can be moved now, both ways. One read per open endpoint, so that a busy pair does not
// keep the others waiting; an endpoint nobody has open is emptied of what its last user wrote.
void Copier::pump(ServedPair& pair) {
  char bytes[chunk_size];
  for (std::size_t side = 0; side < 2; ++side) {
    Endpoint& from = pair.ends[side];
    Endpoint& to = pair.ends[1 - side];
    flush(from, to);
    while (!from.has_pending()) {
      const ssize_t n = ::read(from.master.get(), bytes, sizeof bytes);
      if (n <= 0) break;  // EAGAIN: nothing yet; EIO: nobody has it open and nothing is left
      forward(from, to, bytes, static_cast<std::size_t>(n));
      if (!from.vacant) break;
    }
  }
  for (auto& endpoint : pair.ends) set_interest(endpoint);
}

// Drops what its last user left unread and clears its exclusive flag: a pty keeps that flag after
// the program that set it closed it, which would lock everybody but root out. The open and close
// here raise file events of their own, which are counted so as not to be taken for a user's.
void Copier::vacate(Endpoint& endpoint) {
  Fd peer(::ioctl(endpoint.master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!peer.valid()) return;
  if (endpoint.watch >= 0) ++endpoint.own_closes;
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

void Copier::read_file_events() {
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(events_.get(), buffer, sizeof buffer);
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->wd == registry_watch_) {
        const std::string name = event->len > 0 ? std::string(event->name) : std::string();
        for (const auto& [bus, pair] : service_.table) {
          if (pair.folder == name) {
            release(bus);
            break;
          }
        }
        continue;
      }
      const auto found = watches_.find(event->wd);
      if (found == watches_.end()) continue;
      Endpoint& endpoint = *found->second;
      if (event->mask & IN_OPEN) opened(endpoint);
      if ((event->mask & IN_CLOSE) == 0) continue;
      if (endpoint.own_closes > 0) {
        --endpoint.own_closes;
      } else if (!endpoint.vacant) {
        if (hung_up(endpoint)) went_vacant(endpoint);
      } else {
        // A program opened and closed it between two looks: it may have left bytes and its flag.
        vacate(endpoint);
        pump(*endpoint.pair);
      }
    }
  }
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

void Copier::accept_clients() {
  for (;;) {
    Fd socket(::accept4(service_.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!socket.valid()) return;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != 0) continue;
    const int fd = socket.get();
    add_to(control_.get(), fd, EPOLLIN);
    clients_.emplace(fd, Client{std::move(socket), {}});
  }
}

void Copier::answer(int fd, std::string_view line, bool with_processes) {
  const std::string text = std::string(line) + "\n";
  std::vector<int> fds;
  Fd self;
  if (with_processes) {
    self = open_process(::getpid());
    for (const int process : {self.get(), keeper_.process.get()}) {
      if (process >= 0) fds.push_back(process);
    }
  }
  (void)send_with_fds(fd, text, fds, MSG_DONTWAIT);
}

void Copier::serve_client(int fd) {
  Client& client = clients_.at(fd);
  char bytes[request_limit];
  const ssize_t n = ::read(fd, bytes, sizeof bytes);
  if (n < 0 && errno == EAGAIN) return;
  if (n > 0) client.line.append(bytes, static_cast<std::size_t>(n));
  const std::size_t end = client.line.find('\n');
  if (end == std::string::npos && n > 0 && client.line.size() < request_limit) return;
  if (end != std::string::npos) {
    const std::string line = client.line.substr(0, end);
    const std::size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string bus = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (verb == "serve") {
      answer(fd, serve(bus));
    } else if (verb == "release") {
      release(bus);
      if (service_.table.empty()) {
        end_service();
        answer(fd, ended_answer, true);
      } else {
        answer(fd, released_answer);
      }
    } else {
      answer(fd, std::string(failed_answer) + "unknown request");
    }
  }
  (void)::epoll_ctl(control_.get(), EPOLL_CTL_DEL, fd, nullptr);
  clients_.erase(fd);
}

std::string Copier::serve(const std::string& bus) {
  if (service_.table.contains(bus)) return std::string(served_answer);
  auto registered = service_.registry.find_by_instance_id(bus);
  if (!registered) return std::string(failed_answer) + registered.error().text;
  if (!*registered || (*registered)->bus_id != bus) return std::string(failed_answer) + "no such pair is installed";
  auto made = make_served_pair(service_.registry, **registered);
  if (!made) return std::string(failed_answer) + made.error().text;
  ServedPair& pair = service_.table.insert_or_assign(bus, std::move(*made)).first->second;
  start_copying(pair);
  const std::string text = std::string("hold\0", 5) + pair.bus + '\0' + pair.folder + '\0' + pair.ends[0].slave + '\0' +
                           pair.ends[0].link + '\0' + pair.ends[1].slave + '\0' + pair.ends[1].link;
  // A keeper that does not take it is replaced by one that has it from the start.
  if (!tell_keeper(text, {pair.ends[0].master.get(), pair.ends[1].master.get(), pair.alive.get()})) replace_keeper();
  return std::string(served_answer);
}

// Lets go of the pair: closes its descriptors here and in the keeper, then removes its device
// paths. A pair this copier does not serve is no failure. `bus` is a copy: the table's key it may
// come from goes with the pair.
void Copier::release(std::string bus) {
  const auto found = service_.table.find(bus);
  if (found == service_.table.end()) return;
  for (auto& endpoint : found->second.ends) stop_copying(endpoint);
  ServedPair pair = std::move(found->second);
  service_.table.erase(found);
  pair.alive.reset(-1);
  for (auto& endpoint : pair.ends) endpoint.master.reset(-1);
  if (!tell_keeper(std::string("drop\0", 5) + bus, {})) replace_keeper();
  for (const auto& endpoint : pair.ends) remove_link_if_ours(endpoint);
}

// Sends a change of the table to the keeper; whether it took it in time.
bool Copier::tell_keeper(const std::string& text, const std::vector<int>& fds) {
  if (!keeper_.process.valid() || readable(keeper_.process.get())) return false;
  if (!send_with_fds(keeper_.channel.get(), text, fds)) return false;
  const auto deadline = Clock::now() + keeper_answer_limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    std::array<pollfd, 2> waits{pollfd{keeper_.channel.get(), POLLIN, 0}, pollfd{keeper_.process.get(), POLLIN, 0}};
    if (::poll(waits.data(), waits.size(), static_cast<int>(left)) < 0 && errno != EINTR) return false;
    if (waits[1].revents & POLLIN) return false;
    if (waits[0].revents & POLLIN) {
      const auto reply = receive_message(keeper_.channel.get());
      return reply && reply->first == "ok";
    }
  }
}

// Ends the keeper (if it still runs) and starts a new one, which has the table as it is now.
void Copier::replace_keeper() {
  if (keeper_.process.valid()) {
    (void)::epoll_ctl(control_.get(), EPOLL_CTL_DEL, keeper_.process.get(), nullptr);
    (void)::syscall(SYS_pidfd_send_signal, keeper_.process.get(), SIGKILL, nullptr, 0);
    (void)readable(keeper_.process.get(), 1000);
    (void)::waitpid(keeper_.pid, nullptr, WNOHANG);
  }
  keeper_.process.reset(-1);
  keeper_.channel.reset(-1);
  if (service_.stopping()) return;
  const auto wait = keeper_.started + replace_pause - Clock::now();
  if (wait > Clock::duration::zero()) std::this_thread::sleep_for(wait);
  const Clock::time_point started = Clock::now();
  auto next = fork_partner(service_, Role::keeper, own_fds(),
                           [this](Partner copier) { return keep(service_, std::move(copier)); });
  if (!next) {
    keeper_ = Partner{-1, Fd(), Fd(), started};
    return;
  }
  keeper_ = std::move(*next);
  add_to(control_.get(), keeper_.process.get(), EPOLLIN);
}

// Serves no pair any more: new clients find no service, and the keeper ends.
void Copier::end_service() {
  ended_ = true;
  ::unlinkat(service_.folder.get(), std::string(relay_socket_name).c_str(), 0);
  service_.request_stop();
}

int Copier::run() {
  if (!start()) {
    service_.request_stop();
    service_.remove_traces();
    return 1;
  }
  // Inherited pairs whose folders went may have left nothing to serve.
  if (service_.table.empty()) end_service();
  std::array<epoll_event, 64> ready{};
  while (!ended_) {
    const bool keeper_missing = !keeper_.process.valid();
    int timeout = any_vacant() ? vacant_recheck_ms : -1;
    if (keeper_missing) timeout = static_cast<int>(replace_pause.count());
    std::array<pollfd, 2> sets{pollfd{control_.get(), POLLIN, 0}, pollfd{copying_.get(), POLLIN, 0}};
    const int woke = ::poll(sets.data(), sets.size(), timeout);
    if (woke < 0 && errno != EINTR) {
      service_.request_stop();
      break;
    }
    if (woke == 0) recheck_vacant();
    if (keeper_missing) replace_keeper();

    const int copied = ::epoll_wait(copying_.get(), ready.data(), static_cast<int>(ready.size()), 0);
    for (int i = 0; i < copied; ++i) {
      auto& endpoint = *static_cast<Endpoint*>(ready[i].data.ptr);
      if (ready[i].events & (EPOLLHUP | EPOLLERR)) {
        if (!endpoint.vacant) went_vacant(endpoint);
      } else {
        pump(*endpoint.pair);
      }
    }
    const int controlled = ::epoll_wait(control_.get(), ready.data(), static_cast<int>(ready.size()), 0);
    for (int i = 0; i < controlled && !ended_; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == service_.listener.get()) {
        accept_clients();
      } else if (fd == events_.get()) {
        read_file_events();
        if (service_.table.empty()) end_service();
      } else if (fd == service_.signals.get()) {
        service_.take_signals();
      } else if (fd == service_.stop.get()) {
        ended_ = true;
      } else if (fd == keeper_.process.get()) {
        // Killed: a new keeper is started at once (no sooner than the pause after the last one).
        replace_keeper();
      } else if (clients_.contains(fd)) {
        serve_client(fd);
      }
    }
    if (service_.stopping()) ended_ = true;
  }
  service_.remove_traces();
  return 0;
}

int copy(Service& service, Partner keeper) { return Copier(service, std::move(keeper)).run(); }

// The service's listening socket, in its folder, root's alone. Whatever was at its name is left
// from a service that ended: this one holds the lock.
Result<Fd> listen_in(int folder) {
  ::unlinkat(folder, std::string(relay_socket_name).c_str(), 0);
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return std::unexpected(last_error());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = path_through(folder, relay_socket_name);
  if (path.size() >= sizeof address.sun_path) return std::unexpected(error_from_errno(ENAMETOOLONG));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const mode_t mask = ::umask(0177);
  const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(mask);
  if (bound != 0 || ::listen(listener.get(), 64) != 0) return std::unexpected(last_error());
  return listener;
}

}  // namespace

Result<void> run_relay_service(const std::string& system_root) {
  auto folder = open_relay_service_folder(system_root, true);
  if (!folder) return std::unexpected(folder.error());
  // Readable by root only, or whoever could open it could hold it and no service could run.
  auto lock = open_private_lock_file(folder->get(), std::string(relay_service_lock_name));
  if (!lock) return std::unexpected(lock.error());
  if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(last_error());

  // Every pair costs each process three descriptors.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  if (::sigprocmask(SIG_BLOCK, &stops, nullptr) != 0) return std::unexpected(last_error());
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);

  Service service{system_root, VirtualPairRegistry(system_root), std::move(*lock), std::move(*folder), Fd(), Fd(),
                  Fd(), {}};
  service.signals = Fd(::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
  service.stop = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!service.signals.valid() || !service.stop.valid()) return std::unexpected(last_error());
  auto listener = listen_in(service.folder.get());
  if (!listener) return std::unexpected(listener.error());
  service.listener = std::move(*listener);

  // Every installed pair is served from the start; one that cannot be stays phantom.
  if (auto installed = service.registry.pairs()) {
    for (const auto& registered : *installed) {
      if (auto pair = make_served_pair(service.registry, registered)) {
        service.table.insert_or_assign(registered.bus_id, std::move(*pair));
      }
    }
  }
  if (service.table.empty()) {
    service.remove_traces();
    return {};
  }

  ::prctl(PR_SET_NAME, "wrenport-keeper");
  auto copier = fork_partner(service, Role::copier, {},
                             [&service](Partner keeper) { return copy(service, std::move(keeper)); });
  if (!copier) {
    service.remove_traces();
    return std::unexpected(copier.error());
  }
  (void)keep(service, std::move(*copier));
  return {};
}

}  // namespace wren::os
