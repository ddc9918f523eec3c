#pragma once

#include <string>

#include "app/personalization/PersonalizationCoordinator.h"
#include "modules/settings/SettingsStore.h"

namespace quorvane {

// The settings taken when one dictation starts. The five settings never change afterwards; the
// personalization snapshot is put in once the preparation has captured it.
class DictationConfiguration {
 public:
  DictationConfiguration(SettingsStore::ShortcutPreset shortcut, std::string inputDeviceUID,
                         SettingsStore::Language language, SettingsStore::OutputMode outputMode,
                         SettingsStore::RetentionPolicy retention,
                         PersonalizationCoordinator::Snapshot personalization =
                             PersonalizationCoordinator::Snapshot::passthrough());

  // The store's current shortcut, input device, language, output mode and retention, read once
  // in that order, with the passthrough snapshot. Writes nothing.
  explicit DictationConfiguration(const SettingsStore& store);

  SettingsStore::ShortcutPreset shortcut() const { return shortcut_; }
  const std::string& inputDeviceUID() const { return inputDeviceUID_; }
  SettingsStore::Language language() const { return language_; }
  SettingsStore::OutputMode outputMode() const { return outputMode_; }
  SettingsStore::RetentionPolicy retention() const { return retention_; }
  const PersonalizationCoordinator::Snapshot& personalization() const { return personalization_; }
  void setPersonalization(PersonalizationCoordinator::Snapshot snapshot) {
    personalization_ = std::move(snapshot);
  }

  friend bool operator==(const DictationConfiguration&, const DictationConfiguration&) = default;

 private:
  SettingsStore::ShortcutPreset shortcut_;
  std::string inputDeviceUID_;
  SettingsStore::Language language_;
  SettingsStore::OutputMode outputMode_;
  SettingsStore::RetentionPolicy retention_;
  PersonalizationCoordinator::Snapshot personalization_;
};

}  // namespace quorvane
