/*
 * Puts the test's hooks in front of the machine's real process layer. Each hooked call first asks
 * its hook, if one is set, and fails with the hook's error; a hook that succeeds does not answer
 * the call, which still goes to the real layer. Started processes come back wrapped in
 * HookedProcess and jobs in HookedJob. Both hold a reference to the owning HookedProcesses and
 * read its hooks at call time, so the owner must outlive them. A job takes only wrapped processes
 * and unwraps them before the real job sees them.
 */
#include "fakes/hooked_processes.hpp"

#include <gtest/gtest.h>

namespace wren::testing {

class HookedProcesses::HookedProcess final : public os::ChildProcess {
 public:
  HookedProcess(HookedProcesses& owner, std::unique_ptr<os::ChildProcess> real)
      : owner_(owner), real_(std::move(real)) {}

  os::Result<std::optional<int>> exit_code() override {
    if (owner_.hooks.exit_code) {
      if (auto answer = owner_.hooks.exit_code(); !answer) return std::unexpected(answer.error());
    }
    return real_->exit_code();
  }
  os::Result<int> wait() override { return real_->wait(); }
  os::Result<void> terminate() override { return real_->terminate(); }

  [[nodiscard]] os::ChildProcess& real() { return *real_; }

 private:
  HookedProcesses& owner_;
  std::unique_ptr<os::ChildProcess> real_;
};

class HookedProcesses::HookedJob final : public os::ProcessJob {
 public:
  HookedJob(HookedProcesses& owner, std::unique_ptr<os::ProcessJob> real) : owner_(owner), real_(std::move(real)) {}

  os::Result<void> assign(os::ChildProcess& process) override {
    if (owner_.hooks.assign) {
      if (auto answer = owner_.hooks.assign(); !answer) return answer;
    }
    // The real job needs the real process, so the wrapper is stripped here. A process from any
    // other source fails the test and answers EINVAL.
    auto* hooked = dynamic_cast<HookedProcess*>(&process);
    EXPECT_NE(hooked, nullptr) << "a process that these processes did not start";
    if (hooked == nullptr) return std::unexpected(os::error_from_errno(EINVAL));
    return real_->assign(hooked->real());
  }

 private:
  HookedProcesses& owner_;
  std::unique_ptr<os::ProcessJob> real_;
};

HookedProcesses::HookedProcesses(os::Result<std::filesystem::path> executable)
    : real_(os::make_system_processes()), executable_(std::move(executable)) {}

std::vector<std::string> HookedProcesses::stop_event_names() const {
  std::lock_guard guard(mutex_);
  return stop_event_names_;
}

os::Result<std::unique_ptr<os::StopEvent>> HookedProcesses::create_stop_event(std::string_view name) {
  {
    std::lock_guard guard(mutex_);
    stop_event_names_.emplace_back(name);
  }
  if (hooks.create_stop_event) {
    if (auto answer = hooks.create_stop_event(); !answer) return std::unexpected(answer.error());
  }
  return real_->create_stop_event(name);
}

os::Result<std::unique_ptr<os::ProcessJob>> HookedProcesses::create_job() {
  if (hooks.create_job) {
    if (auto answer = hooks.create_job(); !answer) return std::unexpected(answer.error());
  }
  auto real = real_->create_job();
  if (!real) return std::unexpected(real.error());
  return std::make_unique<HookedJob>(*this, std::move(*real));
}

os::Result<os::StartedProcess> HookedProcesses::start_process(const std::filesystem::path& program,
                                                              std::span<const std::string> arguments) {
  // Counted before the real start, so a start that fails counts too.
  ++starts_;
  auto started = real_->start_process(program, arguments);
  if (!started) return started;
  started->process = std::make_unique<HookedProcess>(*this, std::move(started->process));
  return started;
}

}  // namespace wren::testing
