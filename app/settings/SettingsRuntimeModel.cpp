/*
 * Gives the login-item status its display text and maps each Settings window section to its
 * sidebar title and icon name. Both directions search the one kSections table, so a section's
 * title and icon stay paired, and the title doubles as the section's raw value.
 */
#include "app/settings/SettingsRuntimeModel.h"

namespace quorvane {

std::string SettingsRuntimeModel::LaunchAtLoginStatus::summary() const {
  switch (kind) {
    case Case::enabled:
      return "Enabled";
    case Case::requiresApproval:
      // Linux has no approval step; this is an entry the desktop's startup settings turned off.
      return "Turned off in the desktop's startup applications";
    case Case::notRegistered:
      return "Off";
    case Case::error:
      // The error case appends its message, so a message of "denied" shows "Unavailable: denied".
      return "Unavailable: " + message;
  }
  // Reached only when kind holds a value outside the four cases, which yields an empty string.
  return {};
}

namespace {

struct SectionFacts {
  SettingsWindowSection section;
  std::string_view title;
  std::string_view symbol;
};

// Titles as written; icon names from the freedesktop icon theme.
constexpr std::array<SectionFacts, 7> kSections{{
    {SettingsWindowSection::general, "General", "preferences-system"},
    {SettingsWindowSection::audio, "Audio", "audio-input-microphone"},
    {SettingsWindowSection::transcription, "Transcription", "accessories-text-editor"},
    {SettingsWindowSection::dictionary, "Dictionary", "accessories-dictionary"},
    {SettingsWindowSection::snippets, "Snippets", "insert-text"},
    {SettingsWindowSection::output, "Output", "edit-paste"},
    {SettingsWindowSection::privacy, "Privacy", "security-high"},
}};

// A section missing from the table falls back to the first entry, General.
const SectionFacts& facts(SettingsWindowSection section) {
  for (const SectionFacts& entry : kSections) {
    if (entry.section == section) return entry;
  }
  return kSections.front();
}

}  // namespace

std::string_view rawValue(SettingsWindowSection section) {
  return facts(section).title;
}

// Matching is exact, so "general" gives no section.
std::optional<SettingsWindowSection> settingsWindowSection(std::string_view title) {
  for (const SectionFacts& entry : kSections) {
    if (entry.title == title) return entry.section;
  }
  return std::nullopt;
}

std::string_view symbol(SettingsWindowSection section) {
  return facts(section).symbol;
}

}  // namespace quorvane
