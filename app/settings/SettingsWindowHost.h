#pragma once

#include <functional>
#include <memory>

#include "app/editors/PersonalizationEditorModels.h"
#include "app/settings/SettingsRuntimeModel.h"
#include "modules/settings/SettingsStore.h"

namespace quorvane {

// What the Settings window is built over: the settings, the runtime statuses, the commands, the
// two editor models, and whom to tell when the window is about to close. The store and the
// runtime model outlive the window.
struct SettingsWindowInputs {
  std::shared_ptr<SettingsStore> store;
  SettingsRuntimeModel* runtime = nullptr;
  SettingsWindowActions actions;
  std::shared_ptr<DictionaryEditorModel> dictionary;
  std::shared_ptr<SnippetEditorModel> snippets;
  std::function<void()> windowWillClose = [] {};
};

// The Settings window as the settings bridge keeps it: built once, then only brought to the
// front again; closing it only hides it.
class SettingsWindowHost {
 public:
  virtual ~SettingsWindowHost() = default;
  // Shows the window where it was left (centred the first time), activates the application and
  // brings the window to the front.
  virtual void present() = 0;
};

using SettingsWindowFactory =
    std::function<std::unique_ptr<SettingsWindowHost>(SettingsWindowInputs)>;

}  // namespace quorvane
