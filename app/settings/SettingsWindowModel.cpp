/*
 * Keeps the Settings window's selected section and delete-all confirmation flag, and reports
 * section changes and closing through the actions. It builds each section's form on demand from
 * the store and runtime model. Leaving Audio or losing the content stops the microphone test, so
 * the test never runs outside that section.
 */
#include "app/settings/SettingsWindowModel.h"

#include <utility>

#include "app/settings/SettingsSectionForms.h"

namespace quorvane {

SettingsWindowModel::SettingsWindowModel(SettingsStore& store, SettingsRuntimeModel& runtime,
                                         SettingsWindowActions actions)
    : store_(store), runtime_(runtime), actions_(std::move(actions)) {}

void SettingsWindowModel::select(SettingsWindowSection section) {
  // Read before the set, so the Audio check sees the section being left.
  const SettingsWindowSection previous = section_.get();
  if (section == previous) return;
  section_.set(section);
  // The test never outlives the Audio section.
  if (previous == SettingsWindowSection::audio) actions_.stopInputPreview();
  actions_.sectionChanged(section);
}

void SettingsWindowModel::contentDisappeared() {
  // The test is stopped before the close is reported.
  actions_.stopInputPreview();
  actions_.close();
}

void SettingsWindowModel::requestDeleteAll() {
  confirmsDelete_.set(true);
}

void SettingsWindowModel::confirmDeleteAll() {
  // Cleared before deleting, so observers see the confirmation gone first.
  confirmsDelete_.set(false);
  actions_.deleteAllRecordings();
}

void SettingsWindowModel::dismissDeleteAll() {
  confirmsDelete_.set(false);
}

std::optional<SettingsForm> SettingsWindowModel::form(SettingsWindowSection section) {
  switch (section) {
    case SettingsWindowSection::general:
      return generalForm(store_, runtime_, actions_);
    case SettingsWindowSection::audio:
      return audioForm(store_, runtime_, actions_);
    case SettingsWindowSection::transcription:
      return transcriptionForm(store_, runtime_, actions_);
    case SettingsWindowSection::output:
      return outputForm(store_, runtime_, actions_);
    case SettingsWindowSection::privacy:
      // The lambda captures `this`, so the privacy form's Delete All button must not outlive the
      // model.
      return privacyForm(store_, runtime_, actions_, [this] { requestDeleteAll(); });
    case SettingsWindowSection::dictionary:
    case SettingsWindowSection::snippets:
      return std::nullopt;
  }
  // Reached only for a value outside the named sections.
  return std::nullopt;
}

}  // namespace quorvane
