#pragma once

// A copying thread of the copier: it moves the bytes of its share of the pairs, with its own epoll
// set and its own fanotify instance, and answers its endpoints' opens and closes. A pair belongs to
// one thread. The control thread hands a pair to it and takes it back (`add`, `remove`, which
// return once the thread has done so); while a pair is its, the copying state of the pair's
// endpoints (relay_endpoint.hpp) is touched by this thread alone, and nobody closes the pair's
// descriptors.

#include <sys/epoll.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "com0com_standin/relay_endpoint.hpp"
#include "com0com_standin/relay_endpoint_events.hpp"
#include "os/error.hpp"
#include "os/linux/posix_files.hpp"

namespace wren::os::relay {

class CopyingThread {
 public:
  CopyingThread() = default;
  // Stops the thread and waits for it.
  ~CopyingThread();
  CopyingThread(const CopyingThread&) = delete;
  CopyingThread& operator=(const CopyingThread&) = delete;

  // Its sets and its thread.
  [[nodiscard]] Result<void> start();
  // Takes up `pair` (new, or inherited from the process before), which stays where it is until
  // removed; returns once it is copied.
  void add(ServedPair& pair);
  // Lets go of `pair`; returns once the thread touches nothing of it any more.
  void remove(ServedPair& pair);
  // How many pairs it serves. Control thread.
  [[nodiscard]] std::size_t pairs() const { return count_; }
  // Its own descriptors, which a process forked from the copier closes.
  [[nodiscard]] std::vector<int> fds() const;
  // The thread's id, once it runs (0 before).
  [[nodiscard]] pid_t id() const { return id_.load(std::memory_order_relaxed); }

 private:
  struct Request {
    ServedPair* pair;
    bool add;
    bool done = false;
  };

  // What one wait of a turn brought.
  struct Turn {
    int endpoints = 0;  // entries of endpoints, first in the wait's array
    bool endpoint_events = false;
    bool requests = false;
  };

  void run(const std::stop_token& stop);
  [[nodiscard]] Turn ready_endpoints(std::span<epoll_event> ready, int timeout);
  void take_requests();
  void ask(Request& request);

  void start_copying(ServedPair& pair);
  void stop_copying(Endpoint& endpoint);
  void set_interest(Endpoint& endpoint);
  void take(Endpoint& from, Endpoint& to);
  void pump(ServedPair& pair);
  void serve_ready(Endpoint& endpoint, std::uint32_t events);
  void flush(Endpoint& from, Endpoint& to);
  void went_vacant(Endpoint& endpoint);
  void opened(Endpoint& endpoint);
  void look_at(Endpoint& endpoint);
  void read_endpoint_events();
  void recheck_vacant();
  [[nodiscard]] bool any_vacant() const;

  Fd copying_;  // epoll set of the served endpoints' masters
  Fd wake_;     // an event counter: requests wait, or the thread is to stop
  EndpointEvents endpoint_events_;
  std::vector<ServedPair*> served_;  // this thread's own list
  std::size_t count_ = 0;            // the control thread's count of them
  std::chrono::steady_clock::time_point rechecked_;  // the last look at the vacant endpoints

  std::mutex mutex_;
  std::condition_variable answered_;
  std::vector<Request*> requests_;  // guarded by mutex_
  std::atomic<pid_t> id_{0};
  std::jthread thread_;
};

}  // namespace wren::os::relay
