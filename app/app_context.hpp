#pragma once

// The application context the shell is built from (kept apart from the managed state and the
// command table of backend.hpp): its package information, its one window, the page's
// content security policy, the embedded front end and the default window icon. Built once at
// start-up, on the context thread, and handed to the shell unchanged.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "embedded_assets.hpp"
#include "os/linux/gtk/web_shell.hpp"

namespace wren::app {

struct PackageInfo {
  std::string product_name;
  std::string package_name;
  std::string version;
  std::string description;
  std::string identifier;
};

struct AppContext {
  PackageInfo package;
  std::vector<gtk::WindowOptions> windows;
  std::string content_security_policy;
  std::span<const EmbeddedAsset> assets;
  std::vector<std::uint8_t> default_icon;  // PNG
};

// Builds the context. Throws when an embedded part of it (the icon) is unusable.
[[nodiscard]] AppContext build_app_context();

}  // namespace wren::app
