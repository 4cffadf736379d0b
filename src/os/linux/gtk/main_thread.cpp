/*
 * Records which thread initialised GTK and moves work onto it. Each posted task is a heap
 * std::function handed to a GLib idle source. run_posted runs it once, and drop_posted deletes it
 * when the source goes. run_on_main_and_wait posts a task that fulfils a promise, then blocks on
 * its future.
 */
#include "os/linux/gtk/main_thread.hpp"

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace wren::gtk {

namespace {

std::optional<std::thread::id> main_thread_id;
// Empty until the first call; afterwards it holds whether gtk_init_check succeeded, so a failed
// start is reported again without retrying.
std::optional<bool> toolkit_ready;

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

os::Result<void> initialise_toolkit() {
  if (!toolkit_ready) {
    main_thread_id = std::this_thread::get_id();
    toolkit_ready = gtk_init_check(nullptr, nullptr) == TRUE;
  }
  if (!*toolkit_ready) {
    const char* display = g_getenv("DISPLAY");
    return std::unexpected(os::error_with_text(std::string("cannot open display ") + (display ? display : "(unset)")));
  }
  return {};
}

bool on_main_thread() { return main_thread_id && *main_thread_id == std::this_thread::get_id(); }

void post_to_main(std::function<void()> task) {
  // An idle source on the default context: served by the main loop and by every nested loop
  // (modal dialogs), never run re-entrantly inside the caller.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(task)), drop_posted);
}

void run_on_main_and_wait(const std::function<void()>& task) {
  if (on_main_thread()) {
    task();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // Capturing task by reference holds because this thread waits below until the task has run.
  post_to_main([&task, done] {
    task();
    done->set_value();
  });
  finished.wait();
}

}  // namespace wren::gtk
