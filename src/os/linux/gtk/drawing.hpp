#pragma once

// How the window's page is drawn, chosen once for the whole process.
//
// The page draws on the processor (a WebDriver session's view keeps GL compositing, see
// `ShellOptions::automation`). GTK and WebKit still start GL in this process on their own to see
// what it offers: each probe loads the GL driver, which without a GPU is Mesa's software
// rasteriser with LLVM (about 0.15 s of start-up and 20 MiB). `choose_processor_drawing` sets
// the switches, read once by GTK and WebKit, that leave those probes out. Programs this process
// starts through GIO (the default browser) are started without them.

#include <gio/gio.h>

#include <span>

namespace wren::gtk {

// Sets, in this process's environment, each switch that the environment does not already hold
// (a value the user set is kept) and remembers which ones it set. Main thread, before the
// toolkit starts and before any other thread runs: it changes the process environment.
void choose_processor_drawing();

// The switches `choose_processor_drawing` set (none before it ran). Any thread: the list does
// not change once the other threads run.
[[nodiscard]] std::span<const char* const> processor_drawing_switches();

// A launch context for starting another program: the environment without the switches set
// here. The caller owns the result (g_object_unref). Any thread.
[[nodiscard]] GAppLaunchContext* new_launch_context();

}  // namespace wren::gtk
