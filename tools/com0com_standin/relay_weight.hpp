#pragma once

// How much the relay service weighs on a scheduler that groups a session's processes as one
// (autogroup): the service is one session, however many pairs of however many users it copies, so
// on a busy machine all of them would share what one program gets. It weighs what its copying
// threads that want to run would weigh as programs of their own, no more: a user who keeps one
// thread busy gets no more for it than for a program of their own. Where the scheduler groups no
// sessions, each thread weighs so already and nothing is changed. Control thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace wren::os::relay {

class ServiceWeight {
 public:
  // Whether the next look is due.
  bool due() const;
  // Weighs the service again from the time the threads `threads` wanted to run (running or waiting
  // for a processor) since the last look.
  void update(const std::vector<pid_t>& threads);

 private:
  std::map<pid_t, std::uint64_t> wanted_ns_;  // each thread's time wanting to run, at the last look
  std::chrono::steady_clock::time_point looked_{};
  // The session's niceness as this process last set it; a copier before it may have set another.
  std::optional<int> nice_;
};

}  // namespace wren::os::relay
