#pragma once

// The opens and closes of endpoints by programs other than the process that watches them, through
// one fanotify instance. Each event names the process that caused it, and the kernel merges no
// events of different processes, so a watcher knows exactly which events are its own (its looks at
// an endpoint open it too) and misses no user's close among them. Owned and used by one thread.

#include <string>
#include <unordered_map>
#include <vector>

#include "com0com_standin/relay_endpoint.hpp"
#include "os/error.hpp"
#include "os/linux/posix_files.hpp"

namespace wren::os::relay {

class EndpointEvents {
 public:
  // The fanotify instance, reporting file handles (so it opens nothing itself); not blocking.
  [[nodiscard]] Result<void> open();
  [[nodiscard]] int fd() const { return fd_.get(); }

  // Watches the opens and closes of the endpoint's pty; `endpoint` stays where it is until unwatched.
  void watch(Endpoint& endpoint);
  void unwatch(Endpoint& endpoint);

  struct Taken {
    std::vector<Endpoint*> touched;  // endpoints another process opened or closed, each once
    bool overflowed = false;         // events were lost: every endpoint is to be looked at
  };
  // Reads at most one buffer of events.
  [[nodiscard]] Taken take();

 private:
  Fd fd_;
  std::unordered_map<std::string, Endpoint*> endpoints_;  // by the key of their pty's file handle
};

}  // namespace wren::os::relay
