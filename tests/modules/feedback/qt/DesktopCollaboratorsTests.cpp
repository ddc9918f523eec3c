/*
 * Tests two desktop collaborators: the reduced-motion provider, which must follow the desktop's
 * animation setting on every call, and the sound resolver, which has no sound for an empty name.
 * The define exposes the GSettings backend API, so the test can confirm it only writes settings
 * held in memory.
 */
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>

#include <cstring>

#include "modules/feedback/qt/CanberraSystemSoundResolver.h"
#include "modules/feedback/qt/DesktopReducedMotionProvider.h"
#include "tests/modules/feedback/qt/QtTestApplication.h"

namespace quorvane {
namespace {

TEST(DesktopReducedMotionTest, FollowsTheDesktopAnimationSettingFromCallToCall) {
  // Creating the test application first sets the GSettings backend to memory before GLib chooses
  // its default.
  testing::qtTestApplication();
  // Only ever touch settings held in memory.
  GSettingsBackend* backend = g_settings_backend_get_default();
  // Skips unless the default backend is the in-memory one, so the test never writes the user's
  // real desktop settings.
  const bool inMemory = std::strcmp(G_OBJECT_TYPE_NAME(backend), "GMemorySettingsBackend") == 0;
  // The getter returns a new reference, released here.
  g_object_unref(backend);
  if (!inMemory) GTEST_SKIP() << "desktop settings are not held in memory";
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  // g_settings_new aborts on a schema that is not installed, so the schema is looked up first and
  // the test skips without it.
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)
             : nullptr;
  if (!schema) GTEST_SKIP() << "the desktop interface settings are not installed";
  g_settings_schema_unref(schema);

  GSettings* settings = g_settings_new("org.gnome.desktop.interface");
  // Built before the setting changes, so the two checks show the provider reads the current value
  // on each call rather than caching it.
  DesktopReducedMotionProvider provider;
  g_settings_set_boolean(settings, "enable-animations", FALSE);
  // Animations turned off means reduced motion is reported as enabled.
  EXPECT_TRUE(provider.isEnabled());
  g_settings_set_boolean(settings, "enable-animations", TRUE);
  EXPECT_FALSE(provider.isEnabled());
  g_object_unref(settings);
}

TEST(CanberraSoundTest, EmptyNameHasNoSound) {
  CanberraSystemSoundResolver resolver;
  EXPECT_EQ(resolver.sound(""), nullptr);
}

}  // namespace
}  // namespace quorvane
