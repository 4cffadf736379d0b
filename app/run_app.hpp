#pragma once

#include <span>

namespace wren::app {

// The whole life of the wren_port process, called once by the entry on the main thread with the
// program's arguments ("--automation" lets a WebDriver session drive the window). Returns the
// process exit code: 0 after a start-up error box or once the last window has closed, 101 on a
// fatal start-up failure (reported on the error output).
[[nodiscard]] int run_app(std::span<char*> arguments);

}  // namespace wren::app
