#include "os/linux/gtk/desktop.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "os/linux/gtk/drawing.hpp"
#include "os/linux/gtk/main_thread.hpp"

namespace wren::gtk {

namespace {

struct ChooserRequest {
  GtkFileChooserAction action;
  os::WindowRef owner;
  std::string title;
  const os::FileType* type = nullptr;
  std::string proposed_name;
  std::string* last_folder = nullptr;  // a folder chooser's memory of its last answer
};

std::string with_extension(std::string path, const std::string& extension) {
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.find('.') == std::string::npos) path += "." + extension;
  return path;
}

bool path_taken(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool is_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// One of the toolkit's own texts, in the user's language, with `value` in place of its "%s".
std::string toolkit_text(const char* text, const std::string& value) {
  std::string out = g_dgettext("gtk30", text);
  if (const auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::string display_basename(const std::string& path) {
  gchar* name = g_filename_display_basename(path.c_str());
  std::string text = name;
  g_free(name);
  return text;
}

using ChooserOutcome = os::Result<std::optional<std::string>>;

// One open chooser: what was asked and where its answer goes. Owned by whichever dialog of it is
// on screen; deleted once answered.
struct OpenChooser {
  ChooserRequest request;
  std::promise<ChooserOutcome> answer;
};

void answer_chooser(OpenChooser* open, std::optional<std::string> chosen) {
  if (chosen && open->request.last_folder) *open->request.last_folder = *chosen;
  open->answer.set_value(std::move(chosen));
  delete open;
}

void show_chooser(OpenChooser* open, const std::string& again);

// The save chooser's overwrite question, asked here rather than by the chooser because the
// extension is added only after the chooser closed: the toolkit would have asked about the name
// as typed. Cancel brings the chooser back with the name.
void confirm_replace(OpenChooser* open, std::string path) {
  gchar* folder = g_path_get_dirname(path.c_str());
  const std::string folder_name = display_basename(folder);
  g_free(folder);
  GtkWidget* box = gtk_message_dialog_new(
      static_cast<GtkWindow*>(open->request.owner), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
      toolkit_text("A file named “%s” already exists.  Do you want to replace it?", display_basename(path)).c_str());
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(box), "%s",
      toolkit_text("The file already exists in “%s”.  Replacing it will overwrite its contents.", folder_name).c_str());
  gtk_dialog_add_button(GTK_DIALOG(box), g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(box), g_dgettext("gtk30", "_Replace"), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
  struct Question {
    OpenChooser* open;
    std::string path;
  };
  g_signal_connect_data(
      box, "response",
      G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
        auto* question = static_cast<Question*>(data);
        OpenChooser* open = std::exchange(question->open, nullptr);
        const std::string path = question->path;
        gtk_widget_destroy(GTK_WIDGET(dialog));  // frees `question`
        if (response == GTK_RESPONSE_ACCEPT) {
          answer_chooser(open, path);
        } else {
          show_chooser(open, path);
        }
      }),
      new Question{open, std::move(path)},
      [](gpointer data, GClosure*) {
        // A box destroyed without an answer (its owner went) counts as cancelled.
        auto* question = static_cast<Question*>(data);
        if (question->open) answer_chooser(question->open, std::nullopt);
        delete question;
      },
      GConnectFlags(0));
  gtk_widget_show(box);
}

void chooser_closed(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* open = static_cast<OpenChooser*>(data);
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = path;
      g_free(path);
    }
  }
  g_object_unref(dialog);
  if (chosen && open->request.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    chosen = with_extension(std::move(*chosen), open->request.type->extension);
    if (path_taken(*chosen)) {
      confirm_replace(open, std::move(*chosen));
      return;
    }
  }
  answer_chooser(open, std::move(chosen));
}

// Shows the chooser of `open` (main thread). `again` is the path a save chooser comes back with
// after its overwrite question was cancelled.
void show_chooser(OpenChooser* open, const std::string& again) {
  const ChooserRequest& request = open->request;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(request.title.c_str(), static_cast<GtkWindow*>(request.owner), request.action,
                                  nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), request.owner != nullptr);
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_local_only(files, TRUE);
  if (request.type) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.type->name.c_str());
    gtk_file_filter_add_pattern(filter, ("*." + request.type->extension).c_str());
    gtk_file_chooser_add_filter(files, filter);
  }
  if (request.last_folder) {
    // Without a folder the chooser opens in its recent files, where a typed path selects nothing.
    const bool known = !request.last_folder->empty() && is_folder(*request.last_folder);
    gtk_file_chooser_set_current_folder(files, known ? request.last_folder->c_str() : g_get_home_dir());
  }
  if (request.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    if (again.empty()) {
      gtk_file_chooser_set_current_name(files, request.proposed_name.c_str());
    } else {
      gchar* folder = g_path_get_dirname(again.c_str());
      gtk_file_chooser_set_current_folder(files, folder);
      g_free(folder);
      gtk_file_chooser_set_current_name(files, display_basename(again).c_str());
    }
  }
  g_signal_connect(chooser, "response", G_CALLBACK(chooser_closed), open);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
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
  post_to_main([open = open.release()] { show_chooser(open, {}); });
  return answer.get();
}

}  // namespace

os::Result<std::optional<std::string>> GtkDesktop::pick_folder(os::WindowRef owner, std::string_view title) {
  return run_chooser({GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, owner, std::string(title), nullptr, {}, &last_folder_});
}

os::Result<std::optional<std::string>> GtkDesktop::pick_open_file(os::WindowRef owner, std::string_view title,
                                                                  const os::FileType& type) {
  return run_chooser({GTK_FILE_CHOOSER_ACTION_OPEN, owner, std::string(title), &type, {}});
}

os::Result<std::optional<std::string>> GtkDesktop::pick_save_file(os::WindowRef owner, std::string_view title,
                                                                  const os::FileType& type,
                                                                  std::string_view proposed_name) {
  return run_chooser({GTK_FILE_CHOOSER_ACTION_SAVE, owner, std::string(title), &type, std::string(proposed_name)});
}

bool GtkDesktop::open_url(std::string_view url) {
  GError* error = nullptr;
  GAppLaunchContext* context = new_launch_context();
  const bool opened = g_app_info_launch_default_for_uri(std::string(url).c_str(), context, &error) == TRUE;
  g_object_unref(context);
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
