#include "os/linux/gtk/drawing.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace wren::gtk {
namespace {

std::map<std::string, std::string> launch_environment(GAppLaunchContext* context) {
  std::map<std::string, std::string> values;
  gchar** entries = g_app_launch_context_get_environment(context);
  for (gchar** entry = entries; entry && *entry; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    values[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
  }
  g_strfreev(entries);
  return values;
}

// One process, one choice: a switch the user already set keeps the user's value, is not counted
// as set here and still reaches started programs; the others are set and kept from them.
TEST(ProcessorDrawing, SetsMissingSwitchesAndKeepsThemFromStartedPrograms) {
  ASSERT_TRUE(g_setenv("GDK_GL", "always", TRUE));
  for (const char* name :
       {"WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE"}) {
    g_unsetenv(name);
  }
  EXPECT_TRUE(processor_drawing_switches().empty());

  choose_processor_drawing();

  const std::map<std::string, std::string> expected = {
      {"GDK_GL", "always"},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null"},
  };
  for (const auto& [name, value] : expected) {
    const char* now = g_getenv(name.c_str());
    ASSERT_NE(now, nullptr) << name;
    EXPECT_EQ(now, value) << name;
  }
  const std::vector<std::string> set(processor_drawing_switches().begin(), processor_drawing_switches().end());
  EXPECT_EQ(set, (std::vector<std::string>{"WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER",
                                           "WEBKIT_WEB_RENDER_DEVICE_FILE"}));

  GAppLaunchContext* context = new_launch_context();
  const auto started = launch_environment(context);
  g_object_unref(context);
  EXPECT_EQ(started.count("WEBKIT_DISABLE_COMPOSITING_MODE"), 0u);
  EXPECT_EQ(started.count("WEBKIT_DISABLE_DMABUF_RENDERER"), 0u);
  EXPECT_EQ(started.count("WEBKIT_WEB_RENDER_DEVICE_FILE"), 0u);
  ASSERT_EQ(started.count("GDK_GL"), 1u);
  EXPECT_EQ(started.at("GDK_GL"), "always");
  EXPECT_EQ(started.count("HOME"), g_getenv("HOME") ? 1u : 0u);

  // A second choice finds every switch present and sets nothing more.
  choose_processor_drawing();
  EXPECT_EQ(processor_drawing_switches().size(), set.size());
}

}  // namespace
}  // namespace wren::gtk
