#pragma once

// A relay service of our own, as the stand-in setup tool starts it, in a child process: it serves
// the pairs registered beneath a temporary system root, their device paths in its `dev` folder.
// Whatever a test did to it, every process of the service ends when this goes. Needs root (the
// service accepts root's requests only).

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "com0com_standin/pty_relay.hpp"
#include "os/linux/relay_service.hpp"
#include "os/linux/virtual_pair_registry.hpp"
#include "support/test_support.hpp"

namespace wren::testing {

class RelayServiceFixture {
 public:
  RelayServiceFixture() : root_((dir_.path() / "system").string()), registry_(root_) {
    std::filesystem::create_directories(root_);
  }
  ~RelayServiceFixture() { stop(); }
  RelayServiceFixture(const RelayServiceFixture&) = delete;
  RelayServiceFixture& operator=(const RelayServiceFixture&) = delete;

  [[nodiscard]] const std::string& root() const { return root_; }
  [[nodiscard]] const os::VirtualPairRegistry& registry() const { return registry_; }
  [[nodiscard]] std::string dev() const { return (dir_.path() / "dev").string(); }
  [[nodiscard]] std::string service_file(std::string_view name) const {
    return root_ + "/run/wrenport/" + std::string(name);
  }

  // Registers pair `number` for `owner`; nothing when that failed.
  std::optional<os::RegisteredPair> add_pair(std::uint32_t number, uid_t owner = ::getuid(), gid_t group = ::getgid()) {
    const std::string suffix = std::to_string(number);
    auto pair = registry_.add_pair(number, {}, dev() + "/ttyCNCA" + suffix, dev() + "/ttyCNCB" + suffix, owner, group);
    return pair ? std::optional(*pair) : std::nullopt;
  }

  // Starts the service, which serves every registered pair; whether it serves them all in time,
  // with both of its processes running (none when no pair is registered).
  bool start() {
    first_ = ::fork();
    if (first_ == 0) ::_exit(os::run_relay_service(root_) ? 0 : 1);
    if (first_ <= 0 || !all_served()) return false;
    const auto none = registry_.pairs().value_or(std::vector<os::RegisteredPair>{}).empty();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!none && !(process_is_alive(copier()) && process_is_alive(keeper()))) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The service's answer to `request`, or the error's text.
  std::string ask(const std::string& request, std::vector<os::Fd>* processes = nullptr) const {
    auto answer = os::ask_relay_service(root_, request, os::RelayClock::now() + std::chrono::seconds(10));
    if (!answer) return answer.error().text;
    if (processes != nullptr) *processes = std::move(answer->processes);
    return answer->line;
  }

  [[nodiscard]] bool all_served(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto pairs = registry_.pairs();
      bool all = pairs.has_value();
      for (const auto& pair : pairs.value_or(std::vector<os::RegisteredPair>{})) all = all && registry_.relay_running(pair);
      if (all) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The process id in one of the service's process id files, or -1 (never 0 or -1 taken from a
  // file, which kill would take for a group or everyone).
  [[nodiscard]] int pid_of(std::string_view name) const {
    std::error_code missing;
    const std::string path = service_file(name);
    if (!std::filesystem::exists(path, missing)) return -1;
    const int pid = std::atoi(read_file(path).c_str());
    return pid > 1 ? pid : -1;
  }
  [[nodiscard]] int copier() const { return pid_of(os::relay_pid_name); }
  [[nodiscard]] int keeper() const { return pid_of(os::keeper_pid_name); }
  // The process that started the service, its first keeper.
  [[nodiscard]] pid_t first() const { return first_; }

  // Sends `signal` to the first process; its exit status once the service has ended, -1 when it had
  // not ended after `limit`.
  int stop(int signal = SIGTERM, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (first_ <= 0) return -1;
    ::kill(first_, signal);
    const bool ended = process_ends_within(first_, limit);
    kill_service_processes();
    if (!ended) ::kill(first_, SIGKILL);
    int status = 0;
    ::waitpid(first_, &status, 0);
    first_ = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // Kills what is left of the service: the processes its id files name while they still carry the
  // service's names (checked once each is held through a pidfd, so a reused id is never signalled).
  void kill_service_processes() const {
    std::vector<os::Fd> processes;
    for (const int pid : {copier(), keeper()}) {
      if (pid <= 1) continue;
      os::Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      const std::string name = process.valid() ? read_file("/proc/" + std::to_string(pid) + "/comm") : "";
      if (name != "wrenport-relay\n" && name != "wrenport-keeper\n") continue;
      (void)::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0);
      processes.push_back(std::move(process));
    }
    (void)os::wait_processes_ended(processes, os::RelayClock::now() + std::chrono::seconds(2));
  }

  TempDir dir_;
  std::string root_;
  os::VirtualPairRegistry registry_;
  pid_t first_ = -1;
};

}  // namespace wren::testing
