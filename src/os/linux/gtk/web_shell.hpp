#pragma once

// The webview shell on GTK 3 and WebKitGTK 4.1: one window holding one web view whose page is
// served from the program's own assets under a custom origin (wrenport://localhost), never from
// disk or the network, with the given content security policy on every response. Before the
// page's own scripts run, the shell defines two frozen globals:
//   window.__WRENPORT_SHELL__  true: the page runs inside the desktop program
//   window.__WRENPORT_IPC__    { invoke(command, args, options) } returning a promise that
//                              resolves with the command's JSON value or rejects with an Error
//                              whose message is the failure text
// Each invoke reaches the call handler on the main thread; its answer may come from any thread
// and is carried back to the main thread, where the page's promise is settled. The page's context
// menu offers editing only (nothing that reloads or leaves the page). An open drop-down list,
// which the toolkit draws outside the page, takes the light or dark colours of the colour scheme
// the page's root element declares.
//
// Everything here runs on the GTK main thread (the thread that created the shell).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "os/desktop.hpp"
#include "os/error.hpp"

namespace wren::gtk {

// One asset as served: its content type and its bytes.
struct ServedAsset {
  std::string content_type;
  std::string body;
};
// Looks up an asset by its absolute URL path ("/index.html"); nothing when there is none.
// Called on the main thread for every request the page makes.
using AssetSource = std::function<std::optional<ServedAsset>(std::string_view path)>;

// One call from the page. `answer(true, json_text)` resolves the page's promise with the parsed
// value, `answer(false, text)` rejects it; exactly one answer, from any thread.
struct PageCall {
  std::string command;
  std::string args_json;  // the argument object as JSON text ("{}" when the page sent none)
  os::WindowRef window;   // the calling window (GtkWindow*)
  std::function<void(bool ok, std::string payload)> answer;
};
using CallHandler = std::function<void(PageCall call)>;

struct WindowOptions {
  std::string label;
  std::string title;
  std::string start_page;  // an asset path relative to the origin, e.g. "index.html"
  int width = 0;           // inner size in logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool zoom_hotkeys = false;  // Ctrl with +, -, 0 or the scroll wheel zooms the page
  // Where the page's web data (local storage, caches) lives; the user's data folder when empty.
  std::optional<std::filesystem::path> data_folder;
};

struct ShellOptions {
  std::string identifier;  // reverse-domain application identifier; names the default data folder
  std::string name;        // product name and version, reported to automation clients
  std::string version;
  std::string content_security_policy;
  AssetSource assets;
  CallHandler on_call;
  // Called on the main thread when the page that was shown is left for a new load (a reload, or
  // a navigation to another of the program's pages); its calls' answers no longer reach anyone.
  std::function<void()> on_page_left;
  // Lets a WebDriver session drive the window. Off unless asked for. The view draws on the
  // processor, except under automation, where it keeps WebKit's GL compositing.
  bool automation = false;
};

class WebShell {
 public:
  ~WebShell();
  WebShell(const WebShell&) = delete;
  WebShell& operator=(const WebShell&) = delete;

  // Builds the application: the toolkit, the web context with the window's data folder, the
  // asset scheme, the bridge. Fails when the toolkit cannot start (no display).
  [[nodiscard]] static os::Result<std::unique_ptr<WebShell>> create(ShellOptions options, WindowOptions window);

  // Creates the configured window, shows it and starts loading its start page.
  [[nodiscard]] os::Result<void> open_window();

  // The window with this label, or null when there is none (yet).
  [[nodiscard]] os::WindowRef find_window(std::string_view label) const;

  // Sets the window's icon from PNG bytes. Fails when the image cannot be decoded.
  [[nodiscard]] os::Result<void> set_window_icon(os::WindowRef window, std::span<const std::uint8_t> png);

  // Runs the event loop until the last window has closed; returns the loop's exit code (0).
  int run();

 private:
  struct State;
  explicit WebShell(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace wren::gtk
