#pragma once

#include <optional>

#include "app/settings/SettingsForm.h"
#include "app/settings/SettingsRuntimeModel.h"
#include "modules/settings/SettingsStore.h"
#include "platform/foundation/Published.h"
#include "platform/foundation/Signal.h"

namespace quorvane {

// The Settings window's own state and reactions, without drawing: the selected section, the
// delete-all confirmation, what each selection change and the window's closing report through
// the actions, and the form of each section. The store and the runtime model must outlive it.
// Main-thread object.
class SettingsWindowModel final {
 private:
  // First, so that it outlives the properties that announce on it.
  platform::Signal<> objectWillChange_;

 public:
  SettingsWindowModel(SettingsStore& store, SettingsRuntimeModel& runtime,
                      SettingsWindowActions actions);
  SettingsWindowModel(const SettingsWindowModel&) = delete;
  SettingsWindowModel& operator=(const SettingsWindowModel&) = delete;

  SettingsStore& store() const { return store_; }
  SettingsRuntimeModel& runtime() const { return runtime_; }
  const SettingsWindowActions& actions() const { return actions_; }

  SettingsWindowSection section() const { return section_.get(); }
  bool confirmsDelete() const { return confirmsDelete_.get(); }
  // Announced before the section or the confirmation changes.
  platform::Signal<>& objectWillChange() { return objectWillChange_; }

  // The user selected a section. Leaving Audio stops the microphone test; every change of
  // section is reported; selecting the current one does nothing.
  void select(SettingsWindowSection section);
  // The window's content went away: the test stops and the window reports its closing. The
  // selection stays for the next showing.
  void contentDisappeared();

  // "Delete All…": only asks for confirmation.
  void requestDeleteAll();
  // The confirmation's "Delete Recordings".
  void confirmDeleteAll();
  // Any other way the confirmation goes away.
  void dismissDeleteAll();

  // The grouped form of `section`; none for the two editor sections.
  std::optional<SettingsForm> form(SettingsWindowSection section);

 private:
  SettingsStore& store_;
  SettingsRuntimeModel& runtime_;
  SettingsWindowActions actions_;
  platform::Published<SettingsWindowSection> section_{SettingsWindowSection::general,
                                                      &objectWillChange_};
  platform::Published<bool> confirmsDelete_{false, &objectWillChange_};
};

}  // namespace quorvane
