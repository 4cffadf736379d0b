#pragma once

#include <expected>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "base/task_runtime.hpp"
#include "lib/dispatch.hpp"
#include "os/desktop.hpp"
#include "os/platform.hpp"
#include "capture/monitor_start.hpp"
#include "serial/session_state.hpp"

namespace wren {

// What a running program holds: the platform of this machine, the one managed `SerialState`, the
// asynchronous run time, and the command table wired to the real work. Built once at start-up;
// the window's shell (or the headless driver) hands every call to `command_context()`.
// Destroying it ends the live session as `disconnect_serial` ends it, then stops the run time
// (tasks not yet started are cancelled, running ones are waited for) and then the state, which
// ends a session started meanwhile.
class Backend {
 public:
  // Runs on `platform` (`os::make_system_platform()` in the programs); every piece but `locks` must
  // be set. `desktop` is the caller's: the window's dialogs, or a headless stand-in.
  [[nodiscard]] static Result<std::unique_ptr<Backend>> create(os::Platform platform, os::Desktop& desktop);

  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  ~Backend();

  [[nodiscard]] CommandContext& command_context() { return *commands_; }
  [[nodiscard]] SerialState& state() { return state_; }

 private:
  Backend(os::Platform platform, os::Desktop& desktop);

  [[nodiscard]] CommandWork make_command_work();

  os::Desktop& desktop_;
  os::Platform platform_;
  // A session's worker may use the platform until the state has stopped it.
  SerialState state_;
  MonitorBackends monitor_backends_;
  std::unique_ptr<TaskRuntime> runtime_;
  std::unique_ptr<CommandContext> commands_;
};

}  // namespace wren
