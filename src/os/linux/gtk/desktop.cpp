#include "os/linux/gtk/desktop.hpp"

#include <gtk/gtk.h>

#include <cstdio>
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

// Runs one chooser on the main thread; null when cancelled.
os::Result<std::optional<std::string>> run_chooser(const ChooserRequest& request) {
  os::Result<std::optional<std::string>> outcome = std::optional<std::string>();
  run_on_main_and_wait([&] {
    if (auto ready = initialise_toolkit(); !ready) {
      outcome = std::unexpected(ready.error());
      return;
    }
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
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* chosen = gtk_file_chooser_get_filename(files)) {
        std::string path(chosen);
        g_free(chosen);
        if (request.action == GTK_FILE_CHOOSER_ACTION_SAVE) path = with_extension(std::move(path), request.type->extension);
        outcome = std::optional<std::string>(std::move(path));
      }
    }
    g_object_unref(chooser);
  });
  return outcome;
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
