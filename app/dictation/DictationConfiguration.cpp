/*
 * Holds the settings for one dictation, given one by one or copied from a settings store, with the
 * personalization snapshot defaulting to passthrough until replaced.
 */
#include "app/dictation/DictationConfiguration.h"

namespace quorvane {

DictationConfiguration::DictationConfiguration(SettingsStore::ShortcutPreset shortcut,
                                               std::string inputDeviceUID,
                                               SettingsStore::Language language,
                                               SettingsStore::OutputMode outputMode,
                                               SettingsStore::RetentionPolicy retention,
                                               PersonalizationCoordinator::Snapshot personalization)
    : shortcut_(shortcut),
      inputDeviceUID_(std::move(inputDeviceUID)),
      language_(language),
      outputMode_(outputMode),
      retention_(retention),
      personalization_(std::move(personalization)) {}

// Each store accessor is called once, in member order, and its value is copied in, so later store
// changes do not reach this configuration.
DictationConfiguration::DictationConfiguration(const SettingsStore& store)
    : shortcut_(store.shortcut()),
      inputDeviceUID_(store.inputDeviceUID()),
      language_(store.language()),
      outputMode_(store.outputMode()),
      retention_(store.retention()),
      personalization_(PersonalizationCoordinator::Snapshot::passthrough()) {}

}  // namespace quorvane
