#include "os/linux/gtk/drawing.hpp"

#include <array>
#include <utility>
#include <vector>

namespace wren::gtk {

namespace {

// Each probe that would start GL in this process, and the switch that leaves it out.
constexpr std::array<std::pair<const char*, const char*>, 4> switches = {{
    // GDK's check of the GL visuals when the display opens.
    {"GDK_GL", "disable"},
    // WebKit's check whether GTK can make a GL context for compositing.
    {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
    // WebKit's check whether the page's buffers could be shared as GPU buffers.
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    // The GPU device WebKit would otherwise ask GL for when it starts the page's process: the
    // page draws on none.
    {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null"},
}};

std::vector<const char*>& switches_set() {
  static std::vector<const char*> names;
  return names;
}

}  // namespace

void choose_processor_drawing() {
  for (const auto& [name, value] : switches) {
    if (g_getenv(name)) continue;
    if (g_setenv(name, value, FALSE)) switches_set().push_back(name);
  }
}

std::span<const char* const> processor_drawing_switches() { return switches_set(); }

GAppLaunchContext* new_launch_context() {
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const char* name : switches_set()) g_app_launch_context_unsetenv(context, name);
  return context;
}

}  // namespace wren::gtk
