#pragma once

#include <functional>

#include "app/settings/SettingsForm.h"
#include "app/settings/SettingsRuntimeModel.h"
#include "modules/settings/SettingsStore.h"

namespace quorvane {

// The five grouped forms of the Settings window, built afresh from the store and the runtime
// model each time the window draws. Rows bound to the store write through its setters; the
// others show the runtime model or call the window's actions. The store, the runtime model and
// the actions must outlive the rows.
SettingsForm generalForm(SettingsStore& store, const SettingsRuntimeModel& runtime,
                         const SettingsWindowActions& actions);
SettingsForm audioForm(SettingsStore& store, const SettingsRuntimeModel& runtime,
                       const SettingsWindowActions& actions);
SettingsForm transcriptionForm(SettingsStore& store, const SettingsRuntimeModel& runtime,
                               const SettingsWindowActions& actions);
SettingsForm outputForm(SettingsStore& store, const SettingsRuntimeModel& runtime,
                        const SettingsWindowActions& actions);
// "Delete All…" only calls `requestDeleteConfirmation`: nothing is deleted from the form.
SettingsForm privacyForm(SettingsStore& store, const SettingsRuntimeModel& runtime,
                         const SettingsWindowActions& actions,
                         std::function<void()> requestDeleteConfirmation);

// The confirmation asked before every recording is deleted.
struct SettingsDeleteAllConfirmation {
  static constexpr const char* title = "Delete all Quorvane recordings?";
  static constexpr const char* message =
      "Active recordings are protected. Deleted audio cannot be recovered from Quorvane.";
  static constexpr const char* confirmTitle = "Delete Recordings";
  static constexpr const char* cancelTitle = "Cancel";
};

}  // namespace quorvane
