#include "run_app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app_context.hpp"
#include "backend.hpp"
#include "lib/dispatch.hpp"
#include "lib/startup.hpp"
#include "os/linux/gtk/desktop.hpp"
#include "os/linux/gtk/drawing.hpp"
#include "os/linux/gtk/main_thread.hpp"
#include "os/linux/gtk/web_runtime.hpp"
#include "os/linux/gtk/web_shell.hpp"

namespace wren::app {

namespace {

constexpr int fatal_exit_code = 101;
constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

int fatal(const std::string& text) {
  std::fprintf(stderr, "wren_port: %s\n", text.c_str());
  return fatal_exit_code;
}

struct ContextBuild {
  std::optional<AppContext> context;
  std::string failure;
};

void* build_context_thread(void* data) {
  auto* build = static_cast<ContextBuild*>(data);
  try {
    build->context = build_app_context();
  } catch (const std::exception& error) {
    build->failure = error.what();
  } catch (...) {
    build->failure = "unknown failure";
  }
  return nullptr;
}

// Builds the application context on a thread with an 8 MiB stack and waits for it. Nothing when
// the thread cannot start (`started` false) or the building failed.
std::optional<AppContext> build_context_on_large_stack(bool& started, std::string& failure) {
  ContextBuild build;
  pthread_attr_t attributes;
  pthread_t thread;
  started = pthread_attr_init(&attributes) == 0;
  started = started && pthread_attr_setstacksize(&attributes, context_stack_bytes) == 0 &&
            pthread_create(&thread, &attributes, build_context_thread, &build) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) return std::nullopt;
  pthread_join(thread, nullptr);
  failure = build.failure;
  return std::move(build.context);
}

// The setup step: the window "main" gets a copy of the default icon, when both exist.
os::Result<void> apply_main_window_icon(gtk::WebShell& shell, const AppContext& context) {
  const os::WindowRef main = shell.find_window("main");
  if (!main || context.default_icon.empty()) return {};
  return shell.set_window_icon(main, context.default_icon);
}

gtk::AssetSource asset_source(std::span<const EmbeddedAsset> assets) {
  return [assets](std::string_view path) -> std::optional<gtk::ServedAsset> {
    const EmbeddedAsset* asset = find_asset(assets, path);
    if (!asset) return std::nullopt;
    auto body = decompress_asset(*asset);
    if (!body) return std::nullopt;
    return gtk::ServedAsset{std::string(asset->content_type), std::move(*body)};
  };
}

// Hands one page call to the dispatcher; a name it does not know is answered here.
gtk::CallHandler command_handler(CommandContext& commands) {
  return [&commands](gtk::PageCall page) {
    Responder responder(std::move(page.answer));
    const std::string name = page.command;
    if (!dispatch_command(commands, Call{std::move(page.command), std::move(page.args_json), page.window, responder})) {
      responder.fail(command_not_found_text(name));
    }
  };
}

// A signal that ends the program closes its window as a user does; the program then ends the
// live session and ends by that signal.
struct EndingSignal {
  gtk::WebShell* shell = nullptr;
  int number = 0;
  int* received = nullptr;
};

gboolean close_on_signal(gpointer data) {
  const auto* ending = static_cast<const EndingSignal*>(data);
  *ending->received = ending->number;
  // Once the window has gone the program is ending already.
  if (auto* window = static_cast<GtkWindow*>(ending->shell->find_window("main"))) gtk_window_close(window);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run_app(std::span<char*> arguments) {
  bool automation = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (std::string_view(arguments[i]) == "--automation") automation = true;
  }

  bool started = false;
  std::string failure;
  std::optional<AppContext> context = build_context_on_large_stack(started, failure);
  if (!started) return fatal("unable to create thread with 8MiB stack");
  if (!context) return fatal("could not build the application context: " + failure);
  if (context->windows.empty()) return fatal("the application context declares no window");

  gtk::LinuxWebRuntime runtime;
  const PortableSetup setup = prepare_portable_runtime(runtime);

  // The desktop, the run time and the command context live until the process ends: tasks still
  // running when the window closes are not waited for (one may wait for a dialog that can no
  // longer be shown). Only the live session is ended, once the window has closed.
  auto* desktop = new gtk::GtkDesktop();
  if (const auto* error = std::get_if<StartupError>(&setup)) {
    (void)gtk::initialise_toolkit();  // without a display the box goes to the error output
    show_startup_error(*desktop, error->kind);
    return 0;
  }
  if (const auto* portable = std::get_if<Portable>(&setup)) {
    context->windows.front().data_folder = portable->data_folder;
  }

  // Before the back end starts its threads: this changes the process environment.
  if (!automation) gtk::choose_processor_drawing();

  // The managed state, the run time and the command table. Released on purpose: destroying them
  // would wait for the run time's tasks.
  auto application = wren::Backend::create(wren::os::make_system_platform(), *desktop);
  if (!application) return fatal("Could not start Wrenport: " + application.error());
  auto* backend = application->release();
  CommandContext* commands = &backend->command_context();

  gtk::ShellOptions options;
  options.identifier = context->package.identifier;
  options.name = context->package.product_name;
  options.version = context->package.version;
  options.content_security_policy = context->content_security_policy;
  options.assets = asset_source(context->assets);
  options.on_call = command_handler(*commands);
  // A reloaded page starts without its session: ended here, or the port stays held by a session
  // that nothing can reach any more.
  options.on_page_left = [&state = backend->state()] { state.end_current_session(); };
  options.automation = automation;
  auto shell = gtk::WebShell::create(std::move(options), context->windows.front());
  if (!shell) return fatal("Could not start Wrenport: " + shell.error().text);

  if (auto opened = (*shell)->open_window(); !opened) {
    return fatal("could not create the window: " + opened.error().text);
  }
  if (auto applied = apply_main_window_icon(**shell, *context); !applied) {
    return fatal("the setup step failed: " + applied.error().text);
  }
  int received = 0;
  EndingSignal endings[] = {{shell->get(), SIGTERM, &received}, {shell->get(), SIGINT, &received},
                            {shell->get(), SIGHUP, &received}};
  for (EndingSignal& ending : endings) g_unix_signal_add(ending.number, close_on_signal, &ending);
  const int code = (*shell)->run();
  // A session left running would keep its port taken (a pseudo-terminal keeps the exclusive flag
  // while its other end is open), its recording unfinished and its capture reader running.
  backend->state().end_current_session();
  if (received != 0) {
    std::signal(received, SIG_DFL);
    std::raise(received);
  }
  return code;
}

}  // namespace wren::app
