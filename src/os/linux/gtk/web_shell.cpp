/*
 * Hosts the application's page in one GTK window holding a WebKit view. Assets come from a private
 * scheme through the caller's asset callback. Navigations and page calls are accepted only from
 * that origin. A user script gives the page an IPC object whose calls go to on_call and are
 * answered later on the main thread. WebShell::State owns the GTK and WebKit objects and is the
 * user data of every handler. The order is fixed: create builds the context, scheme and bridge;
 * open_window builds the view and window; run serves the loop until the window is destroyed.
 */
#include "os/linux/gtk/web_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdio>

#include "os/linux/gtk/main_thread.hpp"

namespace wren::gtk {

namespace {

// The private scheme of the application's assets; pages under it have the origin below, and every
// check of a page's address compares against that origin.
constexpr const char* scheme = "wrenport";
constexpr std::string_view origin = "wrenport://localhost";
// Must equal the handler name the bridge script reads, window.webkit.messageHandlers.wrenport, for
// calls to arrive.
constexpr const char* bridge_channel = "wrenport";
// Likewise for the colour scheme reports the script posts,
// window.webkit.messageHandlers.wrenportColorScheme.
constexpr const char* scheme_channel = "wrenportColorScheme";

// Defines the two globals at document start, before any script of the page. The message
// handler's postMessage returns a promise that the native side settles.
constexpr const char* bridge_script = R"JS((function () {
  "use strict";
  var handler = window.webkit.messageHandlers.wrenport;
  var post = handler.postMessage.bind(handler);
  function invoke(command, args, options) {
    try {
      var text = JSON.stringify(args === undefined ? {} : args);
      return post({ command: String(command), args: text === undefined ? "null" : text });
    } catch (error) {
      return Promise.reject(error);
    }
  }
  // An open drop-down list is a toolkit window outside the page, which the page's styles never
  // reach: the shell is told which colour scheme the page shows whenever the root element's
  // classes (where the page switches its theme) change, and colours the list to match.
  var scheme = window.webkit.messageHandlers.wrenportColorScheme;
  var postScheme = scheme.postMessage.bind(scheme);
  var shownScheme = null;
  function reportScheme() {
    var declared = getComputedStyle(document.documentElement).colorScheme.split(" ");
    var next = declared.indexOf("dark") >= 0 && declared.indexOf("light") < 0 ? "dark" : "light";
    if (next === shownScheme) return;
    shownScheme = next;
    postScheme(next);
  }
  new MutationObserver(reportScheme).observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });
  window.addEventListener("load", reportScheme);
  Object.defineProperty(window, "__WRENPORT_SHELL__", { value: true, writable: false, configurable: false });
  Object.defineProperty(window, "__WRENPORT_IPC__", {
    value: Object.freeze({ invoke: invoke }),
    writable: false,
    configurable: false,
  });
})();)JS";

// The open drop-down list in the page's light and dark popover colours; its selected row keeps the
// toolkit theme's highlight. The list's window is attached to the web view, which no other window
// of the program is.
constexpr const char* light_list_style =
    "webkitwebview window treeview.view:not(:selected) { background-color: #ffffff; color: #0a0a0a; }"
    "webkitwebview window scrolledwindow.frame { border-color: #e5e5e5; }";
// Both styles are loaded into the one provider in turn, each replacing the other; see
// receive_scheme.
constexpr const char* dark_list_style =
    "webkitwebview window treeview.view:not(:selected) { background-color: #171717; color: #fafafa; }"
    "webkitwebview window scrolledwindow.frame { border-color: #3a3a3a; }";

// The zoom steps of the page, as browsers offer them.
constexpr std::array<double, 17> zoom_levels = {0.25, 1.0 / 3, 0.5, 2.0 / 3, 0.75, 0.8, 0.9, 1.0, 1.1,
                                                1.25, 1.5,     1.75, 2.0,     2.5,  3.0, 4.0, 5.0};

bool is_app_uri(const char* uri) {
  if (!uri) return false;
  const std::string_view text(uri);
  return text.starts_with(origin) && (text.size() == origin.size() || text[origin.size()] == '/');
}

double next_zoom(double current, int direction) {
  constexpr double epsilon = 0.001;
  if (direction > 0) {
    for (double level : zoom_levels) {
      if (level > current + epsilon) return level;
    }
    return zoom_levels.back();
  }
  for (auto it = zoom_levels.rbegin(); it != zoom_levels.rend(); ++it) {
    if (*it < current - epsilon) return *it;
  }
  return zoom_levels.front();
}

// A page's pending reply. The references it holds belong to the main thread: it is settled
// there, and released there even when the last owner lets go elsewhere.
class PendingReply {
 public:
  // Takes its own references to the reply and to its JavaScript context, so the pending call
  // outlives the signal handler that received it.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  // Not copyable, so each reference is released once; owners share it through shared_ptr instead.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // A reply never settled still holds its references. They are released on the main thread, posted
  // there when the last owner lets go on a worker. The lambda copies the pointers because this
  // object is gone by the time the post runs.
  ~PendingReply() {
    if (!reply_) return;
    auto release = [reply = reply_, context = context_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (on_main_thread()) {
      release();
    } else {
      post_to_main(release);
    }
  }

  // Main thread only.
  void settle(bool ok, const std::string& payload) {
    // A second settle of the same reply does nothing, since the first one clears the pointers.
    if (!reply_) return;
    if (ok) {
      // A successful payload is JSON text that becomes the promise's value in the page's context.
      // For example '{"n":1}' resolves to an object with n = 1, while text that does not parse
      // rejects the promise instead.
      JSCValue* value = jsc_value_new_from_json(context_, payload.c_str());
      if (value) {
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply_, "The answer is not valid JSON.");
      }
    } else {
      // A failure rejects the promise with the payload as its message.
      webkit_script_message_reply_return_error_message(reply_, payload.c_str());
    }
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
    // Cleared so the destructor finds nothing left to release.
    reply_ = nullptr;
    context_ = nullptr;
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// The web runtime's default context menu also offers Back, Forward, Reload and link, image and
// media items that would reload or leave the page: only editing is kept.
bool is_editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    // Copying a link or image only fills the clipboard; it neither reloads nor leaves the page.
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
      return true;
    default:
      return false;
  }
}

// Removes from `menu` every item for which `drop(item, previous kept item is a separator)` is true.
template <class Drop>
void remove_items(WebKitContextMenu* menu, Drop drop) {
  // Walks a copy of the item list, since removing items changes the menu's own list while it is
  // being walked.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool after_separator = true;  // nothing before the first item
  for (GList* entry = items; entry; entry = entry->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(entry->data);
    if (drop(item, after_separator)) {
      webkit_context_menu_remove(menu, item);
    } else {
      // Only kept items update this flag, so two separators that end up adjacent once the items
      // between them are dropped are still seen as adjacent.
      after_separator = webkit_context_menu_item_is_separator(item);
    }
  }
  g_list_free(items);
}

// Returns the named property when it is a string, otherwise an empty string (missing, number or
// object). A malformed message therefore reaches on_call with empty fields rather than failing
// here.
std::string string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string text;
  if (jsc_value_is_string(value)) {
    gchar* chars = jsc_value_to_string(value);
    text = chars;
    g_free(chars);
  }
  g_object_unref(value);
  return text;
}

// The GBytes' free function: deletes the heap string that owns an asset body once the bytes are
// released.
void free_string(gpointer data) { delete static_cast<std::string*>(data); }

}  // namespace

// Everything the shell owns. Its address is the user data of every handler connected in create and
// open_window, so it must stay in one place for as long as the context, view and window can emit.
// WebShell's unique_ptr keeps it there.
struct WebShell::State {
  ShellOptions options;
  WindowOptions window_options;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkCssProvider* list_style = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool page_started = false;  // the first page has begun to load

  // Only the objects made in create are released here; the window and view are not.
  ~State() {
    if (content) g_object_unref(content);
    if (context) g_object_unref(context);
    if (list_style) g_object_unref(list_style);
  }

  // ---- assets ----------------------------------------------------------------------------------

  static void serve(WebKitURISchemeRequest* request, gpointer self) {
    auto* state = static_cast<State*>(self);
    std::optional<ServedAsset> asset;
    // Only requests under the application's origin reach the asset callback; any other host of the
    // scheme gets a 404. An empty path or '/' maps to '/index.html', so the bare origin opens the
    // index page.
    if (is_app_uri(webkit_uri_scheme_request_get_uri(request))) {
      const std::string_view path = webkit_uri_scheme_request_get_path(request);
      asset = state->options.assets(path.empty() || path == "/" ? "/index.html" : path);
    }
    // A missing asset becomes a plain-text 404 response.
    guint status = 200;
    if (!asset) {
      status = 404;
      asset = ServedAsset{"text/plain", "Not found"};
    }
    // The body moves into a heap string that the GBytes owns and frees through free_string, so the
    // response streams from it without another copy.
    auto* body = new std::string(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), free_string, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Every asset carries the caller's content security policy, and nosniff makes the engine keep
    // the declared type rather than guess one.
    soup_message_headers_append(headers, "Content-Security-Policy", state->options.content_security_policy.c_str());
    // The response's type is taken from these headers once they are set, so it is repeated here.
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // This function's own references are dropped once the response is handed over.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- the bridge ------------------------------------------------------------------------------

  static gboolean receive_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer self) {
    auto* state = static_cast<State*>(self);
    // Calls are refused in three cases: the window is gone (view cleared by window_destroyed), the
    // view shows a page not of the application's origin, or the message is not the object the
    // bridge script posts. Returning TRUE on every path tells WebKit this handler took the reply.
    if (!state->view || !is_app_uri(webkit_web_view_get_uri(state->view)) || !jsc_value_is_object(message)) {
      webkit_script_message_reply_return_error_message(reply, "Calls are accepted only from the application's page.");
      return TRUE;
    }
    // The reply is shared between this frame and the answer callback, which the receiver may keep
    // and call on any thread.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    // Command and args come from the script's object. args is the JSON text of the call's
    // arguments, '{}' when none were passed. The window goes along as the owner for any dialog the
    // call opens.
    state->options.on_call(PageCall{
        string_property(message, "command"),
        string_property(message, "args"),
        state->window,
        [pending](bool ok, std::string payload) {
          // Settling is posted to the main thread, the only thread that touches WebKit objects;
          // the payload is moved into the posted task.
          post_to_main([pending, ok, payload = std::move(payload)] { pending->settle(ok, payload); });
        },
    });
    return TRUE;
  }

  // The colour scheme the page shows ("light" or "dark"), reported by the user script.
  static void receive_scheme(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    JSCValue* message = webkit_javascript_result_get_js_value(result);
    auto* state = static_cast<State*>(self);
    // Reports from other pages, or that are not strings, are ignored.
    if (!state->view || !is_app_uri(webkit_web_view_get_uri(state->view)) || !jsc_value_is_string(message)) return;
    gchar* text = jsc_value_to_string(message);
    const bool dark = std::string_view(text) == "dark";
    g_free(text);
    // Loading new data replaces the provider's previous rules, so the list switches between the
    // two styles. Any report other than 'dark' picks the light one.
    gtk_css_provider_load_from_data(state->list_style, dark ? dark_list_style : light_list_style, -1, nullptr);
  }

  // ---- navigation and the window ---------------------------------------------------------------

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
    // Navigations stay within the application's origin, and new windows are never opened. Other
    // decision types, such as responses, return FALSE and keep WebKit's default.
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        if (is_app_uri(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* state = static_cast<State*>(self);
    // Only the start of a load matters. The first start is the start page. Each later one means
    // the page is being replaced (a reload or a navigation within the origin), which on_page_left
    // is told of when it is set.
    if (event != WEBKIT_LOAD_STARTED) return;
    if (state->page_started && state->options.on_page_left) state->options.on_page_left();
    state->page_started = true;
  }

  static gboolean context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    // First pass: drops every item that is neither a separator nor an editing action.
    remove_items(menu, [](WebKitContextMenuItem* item, bool) {
      return !webkit_context_menu_item_is_separator(item) &&
             !is_editing_action(webkit_context_menu_item_get_stock_action(item));
    });
    // Separators left with nothing to separate.
    remove_items(menu, [](WebKitContextMenuItem* item, bool after_separator) {
      // Second pass: drops a separator at the start or right after a kept separator. Traced on
      // [Back, Reload, separator, Copy, separator, separator]: the first pass leaves [separator,
      // Copy, separator, separator]. The second drops the leading separator, keeps the one after
      // Copy and drops the next, leaving [Copy, separator].
      return webkit_context_menu_item_is_separator(item) && after_separator;
    });
    // The second pass looks only backwards, so one trailing separator can remain; it is removed
    // here.
    const guint count = webkit_context_menu_get_n_items(menu);
    if (count > 0 && webkit_context_menu_item_is_separator(webkit_context_menu_get_item_at_position(menu, count - 1))) {
      webkit_context_menu_remove(menu, webkit_context_menu_get_item_at_position(menu, count - 1));
    }
    return webkit_context_menu_get_n_items(menu) == 0;  // an empty menu is not shown
  }

  // Direction 0 resets to 100 %; otherwise the level moves one step along zoom_levels from the
  // view's current level.
  void zoom(int direction) {
    const double current = webkit_web_view_get_zoom_level(view);
    webkit_web_view_set_zoom_level(view, direction == 0 ? 1.0 : next_zoom(current, direction));
  }

  static gboolean key_pressed(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* state = static_cast<State*>(self);
    // Only Ctrl without Alt or Super counts. Shift is allowed, so Ctrl+Shift+= arriving as plus
    // and Ctrl+Shift+- arriving as underscore still zoom. Returning TRUE keeps the key from the
    // page, while FALSE lets it through.
    if ((event->state & GDK_CONTROL_MASK) == 0 || (event->state & (GDK_MOD1_MASK | GDK_SUPER_MASK)) != 0) return FALSE;
    switch (event->keyval) {
      case GDK_KEY_plus:
      case GDK_KEY_equal:
      case GDK_KEY_KP_Add:
        state->zoom(1);
        return TRUE;
      case GDK_KEY_minus:
      case GDK_KEY_underscore:
      case GDK_KEY_KP_Subtract:
        state->zoom(-1);
        return TRUE;
      case GDK_KEY_0:
      case GDK_KEY_KP_0:
        state->zoom(0);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static gboolean scrolled(GtkWidget*, GdkEventScroll* event, gpointer self) {
    // Plain scrolling passes through to the page; only Ctrl with the wheel zooms.
    if ((event->state & GDK_CONTROL_MASK) == 0) return FALSE;
    auto* state = static_cast<State*>(self);
    double dx = 0;
    double dy = 0;
    if (event->direction == GDK_SCROLL_UP) {
      dy = -1;
    } else if (event->direction == GDK_SCROLL_DOWN) {
      dy = 1;
    } else if (event->direction == GDK_SCROLL_SMOOTH) {
      // Smooth devices give deltas: a negative dy (wheel or touchpad moving up) zooms in and a
      // positive one zooms out. One event moves one step, whatever its size.
      gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(event), &dx, &dy);
    }
    // Horizontal scrolls, discrete or smooth, leave dy at zero and go on to the page.
    if (dy == 0) return FALSE;
    state->zoom(dy < 0 ? 1 : -1);
    return TRUE;
  }

  static void view_closed(WebKitWebView*, gpointer self) {
    auto* state = static_cast<State*>(self);
    // The view's close request destroys the window, which runs window_destroyed and so ends the
    // loop in run.
    if (state->window) gtk_widget_destroy(state->window);
  }

  static void window_destroyed(GtkWidget*, gpointer self) {
    auto* state = static_cast<State*>(self);
    // Cleared before the loop ends, so later page messages and find_window see no window or view.
    state->window = nullptr;
    state->view = nullptr;
    // Returns control from gtk_main in run.
    gtk_main_quit();
  }

  // ---- the end -------------------------------------------------------------------------------

  // The page's local storage is written to disk by the web runtime's network process, which ends
  // with this process. Storage written just before the window closed may still be on its way
  // there: one round trip through that process's storage (bounded in time) lets it arrive.
  void settle_stored_data() {
    // Shared with the timeout through its address. The timeout zeroes limit when it fires, so the
    // source is removed below only while it is still pending.
    struct Wait {
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      guint limit = 0;
    } wait;
    // Fetching the local-storage entries is the round trip; the answer is freed unread and only
    // quits the nested loop.
    webkit_website_data_manager_fetch(
        webkit_web_context_get_website_data_manager(context), WEBKIT_WEBSITE_DATA_LOCAL_STORAGE, nullptr,
        [](GObject* manager, GAsyncResult* result, gpointer data) {
          GList* found = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, nullptr);
          g_list_free_full(found, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
          g_main_loop_quit(static_cast<GMainLoop*>(data));
        },
        wait.loop);
    // Caps the wait at 2000 ms in case the fetch never answers.
    wait.limit = g_timeout_add(
        2000,
        [](gpointer data) {
          auto* waiting = static_cast<Wait*>(data);
          waiting->limit = 0;
          g_main_loop_quit(waiting->loop);
          return G_SOURCE_REMOVE;
        },
        &wait);
    // A loop of its own on the default context, since gtk_main has already returned; it ends on
    // whichever of the fetch or the timeout comes first.
    g_main_loop_run(wait.loop);
    if (wait.limit != 0) g_source_remove(wait.limit);
    g_main_loop_unref(wait.loop);
  }

  // ---- automation ------------------------------------------------------------------------------

  static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer self) {
    // Every session is given the shell's one view rather than a new one.
    return static_cast<State*>(self)->view;
  }

  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* state = static_cast<State*>(self);
    unsigned major = 0;
    unsigned minor = 0;
    unsigned micro = 0;
    // Missing or non-numeric parts stay 0: '1.4' gives 1.4.0, and an empty version gives 0.0.0.
    std::sscanf(state->options.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, state->options.name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session asks for a view through create-web-view, which automation_view answers.
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), state);
  }
};

WebShell::WebShell(std::unique_ptr<State> state) : state_(std::move(state)) {}

WebShell::~WebShell() = default;

os::Result<std::unique_ptr<WebShell>> WebShell::create(ShellOptions options, WindowOptions window) {
  // The toolkit must be up before any widget or style provider is made; a missing display ends
  // creation here.
  if (auto ready = initialise_toolkit(); !ready) return std::unexpected(ready.error());

  auto state = std::make_unique<State>();
  state->options = std::move(options);
  state->window_options = std::move(window);

  std::filesystem::path data_folder;
  std::filesystem::path cache_folder;
  // A given data folder keeps its cache inside it as 'Cache'. Otherwise both go under the user's
  // XDG data and cache folders, named by the identifier, e.g. ~/.local/share/<identifier> and
  // ~/.cache/<identifier> with default settings.
  if (state->window_options.data_folder) {
    data_folder = *state->window_options.data_folder;
    cache_folder = data_folder / "Cache";
  } else {
    data_folder = std::filesystem::path(g_get_user_data_dir()) / state->options.identifier;
    cache_folder = std::filesystem::path(g_get_user_cache_dir()) / state->options.identifier;
  }
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_folder.c_str(), "base-cache-directory", cache_folder.c_str(), nullptr);
  state->context = webkit_web_context_new_with_website_data_manager(data);
  // The context keeps the manager it was made with; only the local reference is dropped.
  g_object_unref(data);

  // State::serve answers every request for the scheme, with this state as its data. Registering
  // the scheme as secure and CORS-enabled lets its pages count as a secure origin and fetch from
  // it.
  webkit_web_context_register_uri_scheme(state->context, scheme, &State::serve, state.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);

  // Only a shell built for automation lets WebDriver sessions start. Each session is given the
  // application's name and version, and this view.
  if (state->options.automation) {
    webkit_web_context_set_automation_allowed(state->context, TRUE);
    g_signal_connect(state->context, "automation-started", G_CALLBACK(&State::automation_started), state.get());
  }

  state->content = webkit_user_content_manager_new();
  // Injected into the top frame only, at document start, so its globals exist before the page's
  // own scripts run and embedded frames never get them.
  WebKitUserScript* script = webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(state->content, script);
  webkit_user_script_unref(script);
  // The signal's detail names the channel, so this handler sees only messages posted to the
  // bridge's handler.
  g_signal_connect(state->content, (std::string("script-message-with-reply-received::") + bridge_channel).c_str(),
                   G_CALLBACK(&State::receive_call), state.get());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(state->content, bridge_channel,
                                                                              nullptr)) {
    return std::unexpected(os::error_with_text("the page bridge could not be registered"));
  }
  // One provider for the whole screen at application priority, so its rules win over the theme's.
  // It stays empty until the page first reports its scheme.
  state->list_style = gtk_css_provider_new();
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(state->list_style),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_signal_connect(state->content, (std::string("script-message-received::") + scheme_channel).c_str(),
                   G_CALLBACK(&State::receive_scheme), state.get());
  if (!webkit_user_content_manager_register_script_message_handler(state->content, scheme_channel)) {
    return std::unexpected(os::error_with_text("the page's colour scheme channel could not be registered"));
  }
  return std::unique_ptr<WebShell>(new WebShell(std::move(state)));
}

os::Result<void> WebShell::open_window() {
  State& state = *state_;
  const WindowOptions& options = state.window_options;

  // The view shares the context (scheme, storage) and the content manager (bridge script and
  // channels) made in create.
  state.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state.context, "user-content-manager",
                                            state.content, "is-controlled-by-automation",
                                            state.options.automation ? TRUE : FALSE, nullptr));
  g_signal_connect(state.view, "decide-policy", G_CALLBACK(&State::decide_policy), &state);
  g_signal_connect(state.view, "close", G_CALLBACK(&State::view_closed), &state);
  g_signal_connect(state.view, "load-changed", G_CALLBACK(&State::load_changed), &state);
  g_signal_connect(state.view, "context-menu", G_CALLBACK(&State::context_menu), &state);
  // The page is plain text and controls: drawn on the processor it starts sooner and needs far
  // less memory than through GL, which without a GPU is a software rasteriser (llvmpipe) that
  // compiles shaders at every start. A WebDriver session keeps GL: WebKitGTK's WebDriver
  // screenshot never completes when the view draws without compositing.
  if (!state.options.automation) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(state.view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  state.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(state.window), options.title.c_str());
  // Width and height are only the starting size; the geometry hints set the smallest size the user
  // can shrink the window to.
  gtk_window_set_default_size(GTK_WINDOW(state.window), options.width, options.height);
  GdkGeometry limits{};
  limits.min_width = options.min_width;
  limits.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(state.window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(state.window), GTK_WIDGET(state.view));
  // Destroying the window, whether by the user or through the page's close, ends the loop that run
  // waits in.
  g_signal_connect(state.window, "destroy", G_CALLBACK(&State::window_destroyed), &state);
  if (options.zoom_hotkeys) {
    // Keys are caught on the window before the focused view handles them; wheel events are caught
    // on the view itself.
    g_signal_connect(state.window, "key-press-event", G_CALLBACK(&State::key_pressed), &state);
    g_signal_connect(state.view, "scroll-event", G_CALLBACK(&State::scrolled), &state);
  }

  webkit_web_view_load_uri(state.view, (std::string(origin) + "/" + options.start_page).c_str());
  gtk_widget_show_all(state.window);
  // Focus goes to the view so the page receives keyboard input at once.
  gtk_widget_grab_focus(GTK_WIDGET(state.view));
  return {};
}

os::WindowRef WebShell::find_window(std::string_view label) const {
  // Only the label the window was opened with matches. Any other label, or any call before
  // open_window or after the window is destroyed, gives null.
  return label == state_->window_options.label ? state_->window : nullptr;
}

os::Result<void> WebShell::set_window_icon(os::WindowRef window, std::span<const std::uint8_t> png) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (!loader) {
    std::string text = error ? error->message : "no PNG loader";
    if (error) g_error_free(error);
    return std::unexpected(os::error_with_text(std::move(text)));
  }
  // Write, then close: the pixbuf is complete only once the loader is closed. Decoding fails if
  // either step fails or no pixbuf came out.
  const bool decoded = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
                       gdk_pixbuf_loader_close(loader, &error);
  if (!decoded || !gdk_pixbuf_loader_get_pixbuf(loader)) {
    std::string text = error ? error->message : "the icon could not be decoded";
    if (error) g_error_free(error);
    // A loader whose write failed never reached the close above, so it is closed here before
    // release.
    if (!decoded) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return std::unexpected(os::error_with_text(std::move(text)));
  }
  // The icon is set while the loader, which owns the pixbuf, is still alive.
  gtk_window_set_icon(static_cast<GtkWindow*>(window), gdk_pixbuf_loader_get_pixbuf(loader));
  g_object_unref(loader);
  return {};
}

int WebShell::run() {
  // Blocks until window_destroyed quits the loop. The page's stored data is then given time to
  // reach disk before run returns, always with 0.
  gtk_main();
  state_->settle_stored_data();
  return 0;
}

}  // namespace wren::gtk
