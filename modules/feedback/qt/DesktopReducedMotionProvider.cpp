/*
 * Reads the desktop's enable-animations setting through GIO's GSettings. The settings object is
 * opened only when both the schema and the key exist, so a desktop without them leaves reduced
 * motion off instead of aborting.
 */
#include "modules/feedback/qt/DesktopReducedMotionProvider.h"

#include <gio/gio.h>

namespace quorvane {

namespace {
constexpr const char* kSchema = "org.gnome.desktop.interface";
constexpr const char* kKey = "enable-animations";
}  // namespace

DesktopReducedMotionProvider::DesktopReducedMotionProvider() {
  // g_settings_new() aborts for a schema that is not installed, so look it up first.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return;
  // TRUE also searches parent sources. The returned schema is a reference that is released right
  // after the key check.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
  if (!schema) return;
  const bool hasKey = g_settings_schema_has_key(schema, kKey);
  g_settings_schema_unref(schema);
  if (hasKey) settings_ = g_settings_new(kSchema);
}

DesktopReducedMotionProvider::~DesktopReducedMotionProvider() {
  if (settings_) g_object_unref(settings_);
}

bool DesktopReducedMotionProvider::isEnabled() const {
  if (!settings_) return false;
  // The setting enables animations, so reduced motion is its negation.
  return !g_settings_get_boolean(static_cast<GSettings*>(settings_), kKey);
}

}  // namespace quorvane
