#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/task_runtime.hpp"
#include "lib/command_work.hpp"
#include "os/desktop.hpp"

namespace wren {

// The answer channel of one call: takes exactly one answer, from whichever thread finishes the
// call. `deliver(true, json_text)` is a success, `deliver(false, text)` a failure (its text in the
// lossy UTF-8 form, like every text the system writes). A second answer is ignored. The shell's
// `deliver` moves the answer onto its own thread.
class Responder {
 public:
  using Deliver = std::function<void(bool ok, std::string payload)>;
  explicit Responder(Deliver deliver);

  void succeed(std::string json_text) const;
  void fail(std::string text) const;

 private:
  struct Channel;
  std::shared_ptr<Channel> channel_;
};

// One call from the page: the command name, its argument object as JSON text, the calling window,
// the answer. The text is parsed by the dispatcher (for asynchronous commands inside their task, so a
// large document never stalls the delivering thread).
struct Call {
  std::string command;
  std::string args_json;
  os::WindowRef window = nullptr;
  Responder responder;
};

// What the dispatcher needs to run the commands: the work table, the run time and the desktop
// (for `pick_recording_folder` and `open_usbpcap_download`).
struct CommandContext {
  CommandWork work;
  TaskRuntime& runtime;
  os::Desktop& desktop;
};

// The build-time address of the USBPcap download page.
[[nodiscard]] std::string_view usbpcap_download_url();

// The answer to a call whose name is none of the commands: "Command {name} not found".
[[nodiscard]] std::string command_not_found_text(std::string_view name);

// Handles one call. Returns false, without answering, when the name is none of the commands (or
// its work is not part of this build); the shell then answers `command_not_found_text`.
// Synchronous commands have answered when this returns; asynchronous ones answer later, from a
// task of `context.runtime`, so `context` must outlive that run time's tasks.
bool dispatch_command(CommandContext& context, Call call);

}  // namespace wren
