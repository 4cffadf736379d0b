#pragma once

// The GTK main thread: the one thread that may touch the toolkit, the window and the page's
// replies. Everything that another thread wants done there goes through `post_to_main`.

#include <functional>

#include "os/error.hpp"

namespace wren::gtk {

// Initialises GTK on the calling thread, which becomes the main thread. Further calls (on that
// thread) only repeat the first outcome. Fails when no display can be opened.
[[nodiscard]] os::Result<void> initialise_toolkit();

// True on the thread that initialised the toolkit.
[[nodiscard]] bool on_main_thread();

// Runs `task` on the main thread's event loop, in the order of posting; returns at once. Any thread.
void post_to_main(std::function<void()> task);

// Runs `task` on the main thread and returns when it has finished; on the main thread itself it
// runs at once. A caller on another thread waits while the event loop is busy (a dialog's nested
// loop keeps serving other posts meanwhile).
void run_on_main_and_wait(const std::function<void()>& task);

}  // namespace wren::gtk
