#include "app_context.hpp"

#include <stdexcept>

#include "content_security_policy.hpp"

namespace wren::app {

namespace {

// Only the page's own origin, except: no network connection at all (the command bridge is a
// script message channel, not a connection), inline styles for the component kit and the theme
// switch, and data URIs for the logo.
constexpr const char* content_security_policy = WREN_CONTENT_SECURITY_POLICY;

constexpr const char* icon_path = "/wrenport-256.png";

}  // namespace

AppContext build_app_context() {
  AppContext context;
  context.package = {"Wrenport", "wren-port", "0.1.0", "Wrenport desktop serial workspace", "org.wrenport.desktop"};

  gtk::WindowOptions main;
  main.label = "main";
  main.title = "Wrenport";
  main.start_page = "index.html";
  main.width = 1080;
  main.height = 760;
  main.min_width = 560;
  main.min_height = 480;
  main.zoom_hotkeys = true;
  context.windows.push_back(std::move(main));

  context.content_security_policy = content_security_policy;
  context.assets = front_end_assets();

  const EmbeddedAsset* icon = find_asset(icon_assets(), icon_path);
  if (!icon) throw std::runtime_error("the application icon is not embedded");
  const auto png = decompress_asset(*icon);
  if (!png) throw std::runtime_error("the application icon is corrupt");
  context.default_icon.assign(png->begin(), png->end());
  return context;
}

}  // namespace wren::app
