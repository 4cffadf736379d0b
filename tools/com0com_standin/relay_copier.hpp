#pragma once

// The copier ("wrenport-relay"): a control thread, which takes the requests of relay_service.hpp,
// watches the registry folder (one inotify instance), takes the stop signals and stands in for the
// keeper, and a fixed set of copying threads (relay_copying.hpp, no more than the processors the
// service may run on) over which the pairs are spread. Everything of this class runs on the control
// thread.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "com0com_standin/relay_copying.hpp"
#include "com0com_standin/relay_state.hpp"
#include "com0com_standin/relay_weight.hpp"

namespace wren::os::relay {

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
  void read_registry_events();
  void let_go_of_pairs_without_folders();
  void accept_clients();
  void serve_client(int fd);
  void answer(int fd, std::string_view line, bool with_processes = false);
  std::string serve(const std::string& bus);
  void hand_to_keeper(const ServedPair& pair);
  void copy_on_a_thread(ServedPair& pair);
  void release(std::string bus);
  bool tell_keeper(const std::string& text, const std::vector<int>& fds);
  void replace_keeper();
  void end_service();
  [[nodiscard]] std::vector<int> own_fds() const;
  [[nodiscard]] std::vector<pid_t> copying_thread_ids() const;

  Service& service_;
  Partner keeper_;
  Fd control_;  // epoll set of the listener, file events, signals, stop, keeper, clients
  Fd events_;   // the one inotify instance: the registry folder's watch
  int registry_watch_ = -1;
  std::map<int, Client> clients_;
  ServiceWeight weight_;
  std::vector<std::unique_ptr<CopyingThread>> threads_;  // last: they stop before the rest goes
  bool ended_ = false;
};

// The copier's life with its keeper `keeper`; its exit status.
int copy(Service& service, Partner keeper);

}  // namespace wren::os::relay
