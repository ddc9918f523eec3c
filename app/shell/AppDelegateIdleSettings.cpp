#include "app/shell/AppDelegate.h"

#include <utility>

#include "modules/settings/SettingsChoices.h"

// Settings that change what a dictation uses (the overlay, the shortcuts, the input, retention)
// take effect only while nothing is prepared, recorded, transcribed or delivered; a change made
// meanwhile waits for the next idle moment.
namespace quorvane {
namespace {

using ServiceStatus = SettingsRuntimeModel::ServiceStatus;

}  // namespace

void AppDelegate::applySettingsWhenIdle(bool runCleanup) {
  if (!preparation()->admitSettingsChange()) {
    settings()->refresh();
    refreshHandsFreeControls();
    return;
  }
  settings()->stopPreview();
  auto& store = settings()->store();
  const FeedbackPosition position =
      feedbackPosition(rawValue(store.overlayPosition())).value_or(FeedbackPosition::bottom);
  const bool sounds = store.interactionSoundsEnabled();
  if (!feedbackConfiguration_ || feedbackConfiguration_->first != position ||
      feedbackConfiguration_->second != sounds) {
    feedbackController_->hide();
    if (collaborators_.makeFeedbackController) {
      feedbackController_ = collaborators_.makeFeedbackController(position, sounds);
    }
    feedbackConfiguration_ = std::pair(position, sounds);
  }
  if (!store.handsFreeEnabled()) shortcuts_.unregisterHandsFree();
  const DictationConfiguration configuration(store);
  if (shortcuts_.registeredShortcut() != configuration.shortcut()) {
    shortcuts_.unregisterPushToTalk();
  }
  permissions()->refresh(false);
  settings()->refresh();
  try {
    settings()->selectInput(configuration);
  } catch (const std::exception& error) {
    settings()->runtime().microphoneStatus.set(ServiceStatus::error(error.what()));
  }
  if (runCleanup) settings()->cleanup(std::nullopt, std::nullopt);
  refreshHandsFreeControls();
}

}  // namespace quorvane
