#include "os/linux/gtk/desktop.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "os/linux/gtk/main_thread.hpp"

namespace wren::gtk {

namespace {

struct ChooserRequest {
  GtkFileChooserAction action;
  os::WindowRef owner;
  const os::FileType* type = nullptr;
  std::string proposed_name;
};

std::string with_extension(std::string path, const std::string& extension) {
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.find('.') == std::string::npos) path += "." + extension;
  return path;
}

using ChooserOutcome = os::Result<std::optional<std::string>>;

// One open chooser: what was asked and where its answer goes.
struct OpenChooser {
  ChooserRequest request;
  std::promise<ChooserOutcome> answer;
};

void chooser_closed(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<OpenChooser> open(static_cast<OpenChooser*>(data));
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = path;
      g_free(path);
      if (open->request.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        chosen = with_extension(std::move(*chosen), open->request.type->extension);
      }
    }
  }
  open->answer.set_value(std::move(chosen));
  g_object_unref(dialog);
}

// Shows one chooser on the main thread and waits for it there to close; null when cancelled.
// The chooser runs in the main loop itself (no nested loop), so choosers asked for by several
// workers are open side by side and each answers as soon as it closes.
ChooserOutcome run_chooser(ChooserRequest request) {
  if (on_main_thread()) {
    return std::unexpected(os::error_with_text("a file chooser was asked for on the window's own thread"));
  }
  auto open = std::make_unique<OpenChooser>();
  open->request = std::move(request);
  std::future<ChooserOutcome> answer = open->answer.get_future();
  post_to_main([open = open.release()] {
    const ChooserRequest& request = open->request;
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(nullptr, static_cast<GtkWindow*>(request.owner), request.action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), request.owner != nullptr);
    GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_local_only(files, TRUE);
    if (request.type) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, request.type->name.c_str());
      gtk_file_filter_add_pattern(filter, ("*." + request.type->extension).c_str());
      gtk_file_chooser_add_filter(files, filter);
    }
    if (request.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
      gtk_file_chooser_set_current_name(files, request.proposed_name.c_str());
    }
    g_signal_connect(chooser, "response", G_CALLBACK(chooser_closed), open);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  return answer.get();
}

}  // namespace

os::Result<std::optional<std::string>> GtkDesktop::pick_folder(os::WindowRef owner) {
  return run_chooser({GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, owner, nullptr, {}});
}

os::Result<std::optional<std::string>> GtkDesktop::pick_open_file(os::WindowRef owner, const os::FileType& type) {
  return run_chooser({GTK_FILE_CHOOSER_ACTION_OPEN, owner, &type, {}});
}

os::Result<std::optional<std::string>> GtkDesktop::pick_save_file(os::WindowRef owner, const os::FileType& type,
                                                                  std::string_view proposed_name) {
  return run_chooser({GTK_FILE_CHOOSER_ACTION_SAVE, owner, &type, std::string(proposed_name)});
}

bool GtkDesktop::open_url(std::string_view url) {
  GError* error = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error) == TRUE;
  if (error) g_error_free(error);
  return opened;
}

void GtkDesktop::show_error_box(std::string_view title, std::string_view text) {
  run_on_main_and_wait([&] {
    if (!initialise_toolkit()) {
      std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(title.size()), title.data(), static_cast<int>(text.size()),
                   text.data());
      return;
    }
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                            std::string(text).c_str());
    gtk_window_set_title(GTK_WINDOW(box), std::string(title).c_str());
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    // Let the box leave the screen before the caller goes on (or the process ends).
    while (gtk_events_pending()) gtk_main_iteration();
  });
}

}  // namespace wren::gtk
