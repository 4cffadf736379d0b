#pragma once

// The copier ("wrenport-relay"): one thread with one epoll loop, one inotify instance (the registry
// folder) and one fanotify instance (the endpoints) for all pairs, which moves the bytes and takes
// the requests of relay_service.hpp. Its control loop is in
// relay_copier.cpp, its copying in relay_copying.cpp.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "com0com_standin/relay_endpoint_events.hpp"
#include "com0com_standin/relay_state.hpp"

namespace wren::os::relay {

// How often endpoints that nobody has open are looked at again, in case a file event was missed.
constexpr int vacant_recheck_ms = 200;
// How long the copier waits for the keeper's answer before it replaces the keeper.
constexpr auto keeper_answer_limit = std::chrono::seconds(1);
constexpr std::size_t request_limit = 512;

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
  void went_vacant(Endpoint& endpoint);
  void vacate(Endpoint& endpoint);
  void opened(Endpoint& endpoint);
  void read_registry_events();
  void let_go_of_pairs_without_folders();
  void read_endpoint_events();
  void look_at(Endpoint& endpoint);
  void look_at_every_endpoint();
  void recheck_vacant();
  void accept_clients();
  void serve_client(int fd);
  void answer(int fd, std::string_view line, bool with_processes = false);
  std::string serve(const std::string& bus);
  void hand_to_keeper(const ServedPair& pair);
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
  Fd events_;   // the one inotify instance: the registry folder's watch
  int registry_watch_ = -1;
  EndpointEvents endpoint_events_;  // the users' opens and closes of the endpoints
  std::map<int, Client> clients_;
  bool ended_ = false;
};

void add_to(int set, int fd, std::uint32_t events);
// What a copier knew of an endpoint; one inherited from another process knew it of that process's
// sets and watches.
void forget_copying(Endpoint& endpoint);

// The copier's life with its keeper `keeper`; its exit status.
int copy(Service& service, Partner keeper);

}  // namespace wren::os::relay
