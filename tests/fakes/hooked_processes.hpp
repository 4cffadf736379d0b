#pragma once

// The real processes of this machine with scripted answers in front of them: the executable's
// path (so a test chooses the folder where the capture reader is looked for) and the failures a
// test cannot produce for real (a stop event or job that cannot be made, a process that cannot be
// put into its job or checked).

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/processes.hpp"

namespace wren::testing {

// Every call goes to the real layer unless a hook answers it first; a hook that returns an error
// makes the call fail with it. Hooks run on the calling thread; set them before the code under
// test runs.
class HookedProcesses final : public os::Processes {
 public:
  struct Hooks {
    std::function<os::Result<void>()> create_stop_event;
    std::function<os::Result<void>()> create_job;
    std::function<os::Result<void>()> assign;
    std::function<os::Result<void>()> exit_code;
  };

  // `executable` is what `executable_path` answers; nothing makes it fail as the platform would.
  explicit HookedProcesses(os::Result<std::filesystem::path> executable);
  Hooks hooks;

  // The names of the stop events made so far, and how many processes were started.
  [[nodiscard]] std::vector<std::string> stop_event_names() const;
  [[nodiscard]] int starts() const { return starts_.load(); }

  os::Result<std::filesystem::path> executable_path() override { return executable_; }
  std::uint32_t current_process_id() override { return real_->current_process_id(); }
  bool is_file(const std::filesystem::path& path) override { return real_->is_file(path); }
  os::Result<std::unique_ptr<os::StopEvent>> create_stop_event(std::string_view name) override;
  os::Result<std::unique_ptr<os::ProcessJob>> create_job() override;
  os::Result<os::StartedProcess> start_process(const std::filesystem::path& program,
                                               std::span<const std::string> arguments) override;

 private:
  class HookedJob;
  class HookedProcess;

  std::unique_ptr<os::Processes> real_;
  os::Result<std::filesystem::path> executable_;
  mutable std::mutex mutex_;
  std::vector<std::string> stop_event_names_;
  std::atomic<int> starts_{0};
};

}  // namespace wren::testing
