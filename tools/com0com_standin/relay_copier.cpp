#include "com0com_standin/relay_copier.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <thread>

#include "com0com_standin/relay_keeper.hpp"

namespace wren::os::relay {

std::vector<int> Copier::own_fds() const {
  std::vector<int> fds{control_.get(), events_.get(), keeper_.channel.get(), keeper_.process.get()};
  for (const auto& [fd, client] : clients_) fds.push_back(fd);
  for (const auto& thread : threads_) std::ranges::copy(thread->fds(), std::back_inserter(fds));
  return fds;
}

namespace {

// How long the copier waits for the keeper's answer before it replaces the keeper.
constexpr auto keeper_answer_limit = std::chrono::seconds(1);
constexpr std::size_t request_limit = 512;

// As many copying threads as processors the service may run on.
std::size_t copying_threads() {
  cpu_set_t processors;
  CPU_ZERO(&processors);
  if (::sched_getaffinity(0, sizeof processors, &processors) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&processors)));
}

// Whether the asker closed its end: it gave up waiting (its deadline passed while this process was
// stopped or slow, or it was killed). What it asked is then not carried out, or a delete that had
// failed would let go of its pair later, leaving it installed and served by nobody.
bool asker_gone(int fd) {
  pollfd look{fd, POLLRDHUP, 0};
  return ::poll(&look, 1, 0) == 1 && (look.revents & (POLLRDHUP | POLLHUP)) != 0;
}

void add_to(int set, int fd, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  (void)::epoll_ctl(set, EPOLL_CTL_ADD, fd, &event);
}

}  // namespace

bool Copier::start() {
  control_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
  events_ = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!control_.valid() || !events_.valid()) return false;
  for (std::size_t i = copying_threads(); i > 0; --i) {
    threads_.push_back(std::make_unique<CopyingThread>());
    if (!threads_.back()->start()) return false;
  }
  for (const int fd : {service_.listener.get(), events_.get(), service_.signals.get(), service_.stop.get(),
                       keeper_.process.get()}) {
    add_to(control_.get(), fd, EPOLLIN);
  }
  // A pair whose registry folder goes (deleted, or renamed away to be deleted) is let go.
  if (auto registry = service_.registry.open_registry_folder()) {
    registry_watch_ = ::inotify_add_watch(events_.get(), path_through(registry->get(), "").c_str(),
                                          IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR);
  }
  for (auto& [bus, pair] : service_.table) pair.thread = no_thread;
  let_go_of_pairs_without_folders();
  // At the service's start the keeper made the liveness FIFOs once both processes were recorded;
  // each pair is listed once this process holds its FIFO too.
  std::vector<std::string> unlisted;
  for (auto& [bus, pair] : service_.table) {
    if (pair.alive.valid()) continue;
    if (!join_pair_liveness(service_.registry, pair) || !list_pair(service_.registry, pair)) unlisted.push_back(bus);
  }
  for (const auto& bus : unlisted) release(bus);
  // Taking up many pairs takes a while: each one is progress the keeper hears of.
  for (auto& [bus, pair] : service_.table) {
    copy_on_a_thread(pair);
    service_.beat();
  }
  return true;
}


void Copier::let_go_of_pairs_without_folders() {
  std::vector<std::string> gone;
  for (const auto& [bus, pair] : service_.table) {
    if (!open_served_folder(service_.registry, bus)) gone.push_back(bus);
  }
  for (const auto& bus : gone) release(bus);
}

// A pair whose registry folder went is let go; one buffer of events a turn.
void Copier::read_registry_events() {
  alignas(inotify_event) char buffer[16 * 1024];
  const ssize_t n = ::read(events_.get(), buffer, sizeof buffer);
  for (ssize_t at = 0; at < n;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    if (event->mask & IN_Q_OVERFLOW) {
      let_go_of_pairs_without_folders();
      return;
    }
    if (event->wd != registry_watch_) continue;
    const std::string name = event->len > 0 ? std::string(event->name) : std::string();
    for (const auto& [bus, pair] : service_.table) {
      if (pair.folder == name) {
        release(bus);
        break;
      }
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
  if (end != std::string::npos && !asker_gone(fd)) {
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
  auto made = make_served_pair(**registered);
  if (!made) return std::string(failed_answer) + made.error().text;
  if (auto alive = open_pair_liveness(service_.registry, *made); !alive) {
    for (const auto& endpoint : made->ends) remove_link_if_ours(endpoint);
    return std::string(failed_answer) + alive.error().text;
  }
  ServedPair& pair = service_.table.insert_or_assign(bus, std::move(*made)).first->second;
  copy_on_a_thread(pair);
  hand_to_keeper(pair);
  if (auto listed = list_pair(service_.registry, pair); !listed) {
    release(bus);
    return std::string(failed_answer) + listed.error().text;
  }
  return std::string(served_answer);
}

// The thread with the fewest pairs takes it up.
void Copier::copy_on_a_thread(ServedPair& pair) {
  const auto least = std::ranges::min_element(threads_, {}, [](const auto& thread) { return thread->pairs(); });
  pair.thread = static_cast<std::size_t>(least - threads_.begin());
  (*least)->add(pair);
}

void Copier::hand_to_keeper(const ServedPair& pair) {
  const std::string text = std::string("hold\0", 5) + pair.bus + '\0' + pair.folder + '\0' + pair.ends[0].slave + '\0' +
                           pair.ends[0].link + '\0' + pair.ends[1].slave + '\0' + pair.ends[1].link;
  // A keeper that does not take it is replaced by one that has it from the start.
  const std::vector<int> fds{pair.ends[0].master.get(),    pair.ends[1].master.get(),    pair.alive.get(),
                             pair.ends[0].carry_out.get(), pair.ends[0].carry_in.get(), pair.ends[1].carry_out.get(),
                             pair.ends[1].carry_in.get()};
  if (!tell_keeper(text, fds)) replace_keeper();
}

// Lets go of the pair: closes its descriptors here and in the keeper, then removes its device
// paths. A pair this copier does not serve is no failure. `bus` is a copy: the table's key it may
// come from goes with the pair.
void Copier::release(std::string bus) {
  const auto found = service_.table.find(bus);
  if (found == service_.table.end()) return;
  if (found->second.thread != no_thread) threads_[found->second.thread]->remove(found->second);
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

std::vector<pid_t> Copier::copying_thread_ids() const {
  std::vector<pid_t> ids;
  for (const auto& thread : threads_) ids.push_back(thread->id());
  return ids;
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
    service_.beat();
    if (weight_.due()) weight_.update(copying_thread_ids());
    const bool keeper_missing = !keeper_.process.valid();
    const int timeout = static_cast<int>(keeper_missing ? replace_pause.count() : beat_period.count());
    const int controlled = ::epoll_wait(control_.get(), ready.data(), static_cast<int>(ready.size()), timeout);
    if (controlled < 0 && errno != EINTR) {
      service_.request_stop();
      break;
    }
    if (keeper_missing) replace_keeper();
    for (int i = 0; i < controlled && !ended_; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == service_.listener.get()) {
        accept_clients();
      } else if (fd == events_.get()) {
        read_registry_events();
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

}  // namespace wren::os::relay
