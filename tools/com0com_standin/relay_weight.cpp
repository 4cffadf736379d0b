#include "com0com_standin/relay_weight.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "os/linux/posix_files.hpp"

namespace wren::os::relay {

namespace {

constexpr auto look_period = std::chrono::milliseconds(250);

// The thread's time on a processor and waiting for one so far, in nanoseconds.
std::uint64_t wanted_ns(pid_t thread) {
  auto stats = open_own_proc_file("task/" + std::to_string(thread) + "/schedstat", O_RDONLY);
  if (!stats) return 0;
  const auto text = read_rest(stats->get(), 256);
  unsigned long long running = 0;
  unsigned long long waiting = 0;
  if (!text || std::sscanf(text->c_str(), "%llu %llu", &running, &waiting) != 2) return 0;
  return running + waiting;
}

// The niceness at which a session weighs as `programs` programs: each step weighs 1.25 times as much
// as the one above it.
int nice_of(double programs) {
  return std::clamp(static_cast<int>(-std::lround(std::log(std::max(programs, 1.0)) / std::log(1.25))), -20, 0);
}

}  // namespace

bool ServiceWeight::due() const { return std::chrono::steady_clock::now() - looked_ >= look_period; }

void ServiceWeight::update(const std::vector<pid_t>& threads) {
  const auto now = std::chrono::steady_clock::now();
  const auto elapsed = now - looked_;
  looked_ = now;
  std::map<pid_t, std::uint64_t> wanted;
  std::uint64_t since = 0;
  for (const pid_t thread : threads) {
    wanted[thread] = wanted_ns(thread);
    if (const auto last = wanted_ns_.find(thread); last != wanted_ns_.end() && wanted[thread] >= last->second) {
      since += wanted[thread] - last->second;
    }
  }
  wanted_ns_ = std::move(wanted);
  const int nice = nice_of(static_cast<double>(since) /
                           static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
  if (nice == nice_) return;
  auto group = open_own_proc_file("autogroup", O_WRONLY);
  if (group && write_all(group->get(), std::to_string(nice))) nice_ = nice;
}

}  // namespace wren::os::relay
