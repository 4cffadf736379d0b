/*
 * Builds the application context: the system files and random source come first, and a failure of
 * either ends creation with one text. Then the task runtime is created, and after it the command
 * context that binds the command work to the runtime and the desktop. `make_command_work` fills
 * four entries, each a lambda that captures `this` and reaches the session state, the files or the
 * random source.
 */
#include "lib/app_context.hpp"

#include "session_file.hpp"

namespace wren {

std::expected<std::unique_ptr<AppContext>, std::string> AppContext::create(os::Desktop& desktop) {
  auto files = os::make_system_files();
  auto random = os::make_system_random();
  if (!files || !random) return std::unexpected(std::string("Could not start Wrenport"));
  return std::unique_ptr<AppContext>(new AppContext(desktop, std::move(files), std::move(random)));
}

AppContext::AppContext(os::Desktop& desktop, std::unique_ptr<os::Files> files, std::unique_ptr<os::Random> random)
    : desktop_(desktop), files_(std::move(files)), random_(std::move(random)) {
  // The runtime must exist before `commands_`, because the command context keeps a reference to
  // it.
  runtime_ = std::make_unique<TaskRuntime>();
  commands_ = std::make_unique<CommandContext>(CommandContext{make_command_work(), *runtime_, desktop_});
}

AppContext::~AppContext() {
  // Tasks still reach the state and the platform: end them before either goes.
  runtime_.reset();
}

CommandWork AppContext::make_command_work() {
  CommandWork work;
  work.poll_serial = [this](std::uint64_t id) { return poll_serial(state_, id); };
  work.disconnect_serial = [this](std::uint64_t id) { return disconnect_serial(state_, id); };
  work.open_session_file = [this](os::WindowRef owner) {
    return open_session_file_blocking(desktop_, *files_, owner);
  };
  work.save_session_file = [this](os::WindowRef owner, SessionFile document) {
    return save_session_file_blocking(desktop_, *files_, *random_, owner, document);
  };
  return work;
}

}  // namespace wren
