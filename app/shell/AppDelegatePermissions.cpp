/*
 * Connects the hotkey and recorder permission APIs to a PermissionCoordinator and reacts to the
 * status it reports. permissions() builds the coordinator once with five callbacks: query and
 * request for Input Monitoring, query and request for the microphone, and a status sink. Each
 * callback holds a weak pointer and answers denied once the delegate is gone.
 * applyPermissionStatus registers the push-to-talk and hands-free shortcuts on ready; any other
 * status unregisters them, aborts a running dictation and puts a warning in the menu. No status is
 * applied while suspended.
 */
#include "app/shell/AppDelegate.h"

#include <utility>

#include "platform/foundation/Logger.h"

// Microphone and Input Monitoring access, and the global shortcuts that only a ready state
// registers: the tray shows what is missing, and a dictation in flight ends when access goes.
namespace quorvane {
namespace {

constexpr std::string_view checkingPermissionsTitle = "Quorvane (checking permissions…)";
constexpr std::string_view shortcutUnavailableTitle =
    "Shortcut unavailable — choose another in Settings";

// Any value outside the three listed cases falls through to denied; the microphone overload below
// follows the same rule.
PermissionCoordinator::Access permissionAccess(InputMonitoringStatus status) {
  switch (status) {
    case InputMonitoringStatus::granted:
      return PermissionCoordinator::Access::granted;
    case InputMonitoringStatus::denied:
      return PermissionCoordinator::Access::denied;
    case InputMonitoringStatus::undetermined:
      return PermissionCoordinator::Access::undetermined;
  }
  return PermissionCoordinator::Access::denied;
}

PermissionCoordinator::Access permissionAccess(MicrophonePermissionStatus status) {
  switch (status) {
    case MicrophonePermissionStatus::granted:
      return PermissionCoordinator::Access::granted;
    case MicrophonePermissionStatus::denied:
      return PermissionCoordinator::Access::denied;
    case MicrophonePermissionStatus::undetermined:
      return PermissionCoordinator::Access::undetermined;
  }
  return PermissionCoordinator::Access::denied;
}

}  // namespace

const std::shared_ptr<PermissionCoordinator>& AppDelegate::permissions() {
  // Built once; every later call returns the same coordinator and its callbacks.
  if (permissions_) return permissions_;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  using Access = PermissionCoordinator::Access;
  permissions_ = PermissionCoordinator::create(
      [weak] {
        auto self = weak.lock();
        return self ? permissionAccess(self->hotkeys_->inputMonitoringPermission())
                    : Access::denied;
      },
      [weak](std::function<void(Access)> completion) {
        auto self = weak.lock();
        // With the delegate gone the request completes at once with denied, so the coordinator
        // never waits on a callback that will not come.
        if (!self) {
          completion(Access::denied);
          return;
        }
        self->hotkeys_->requestInputMonitoringPermission(
            [completion](InputMonitoringStatus status) { completion(permissionAccess(status)); });
      },
      [weak] {
        auto self = weak.lock();
        return self ? permissionAccess(self->recorder_->microphonePermission()) : Access::denied;
      },
      [weak](std::function<void(Access)> completion) {
        auto self = weak.lock();
        if (!self) {
          completion(Access::denied);
          return;
        }
        self->recorder_->requestMicrophonePermission(
            [completion](MicrophonePermissionStatus status) {
              completion(permissionAccess(status));
            });
      },
      [weak](PermissionCoordinator::Status status) {
        if (auto self = weak.lock()) self->applyPermissionStatus(status);
      });
  return permissions_;
}

void AppDelegate::bootstrapPushToTalk() {
  // Both entry points refresh with true, whereas applySettingsWhenIdle refreshes with false.
  permissions()->refresh(true);
}

void AppDelegate::requestMicrophoneSetup() {
  permissions()->refresh(true);
}

void AppDelegate::applyPermissionStatus(PermissionCoordinator::Status status) {
  using Status = PermissionCoordinator::Status;
  // While suspended the shortcuts stay unregistered; resume calls bootstrapPushToTalk, which
  // triggers a fresh status once the last reason clears.
  if (!suspensionReasons_.empty()) return;
  // Rows left by an earlier denied state are removed first, so only the row for the current status
  // is shown.
  clearPermissionActions();
  if (status == Status::ready) {
    registerFnPushToTalk();
    registerHandsFreeShortcut();
  } else {
    cancelPreparation();
    shortcuts_.unregisterAll();
    // An in-flight dictation is stopped stage by stage (actions, recording, delivery,
    // transcription task), and then the session is resumed.
    if (session_->isBusy()) {
      actions()->suspend();
      recorder_->cancel();
      output_->cancel();
      transcriptionTask_.cancel();
      session_->resume();
    }
    ++statusFlashGeneration_;
    switch (status) {
      case Status::needsInputMonitoring:
        showInputMonitoringDeniedState();
        break;
      case Status::needsMicrophone:
        showMicrophoneNeededState();
        break;
      // Any other non-ready status shows the warning icon with the checking-permissions title.
      default:
        menu_.icon = StatusMenuModel::Icon::warning;
        menu_.statusTitle = checkingPermissionsTitle;
        break;
    }
    changed();
  }
  settings()->refresh();
  refreshHandsFreeControls();
}

void AppDelegate::clearPermissionActions() {
  menu_.setInputMonitoringRow(false);
  menu_.setMicrophoneRow(std::nullopt);
  changed();
}

void AppDelegate::showInputMonitoringDeniedState() {
  menu_.icon = StatusMenuModel::Icon::warning;
  menu_.statusTitle = StatusMenuModel::inputMonitoringNeededTitle;
  menu_.setInputMonitoringRow(true);
  changed();
}

void AppDelegate::showMicrophoneNeededState() {
  menu_.icon = StatusMenuModel::Icon::warning;
  menu_.statusTitle = StatusMenuModel::microphoneNeededTitle;
  // An existing microphone row keeps its title, so repeated refreshes do not switch it.
  if (!menu_.microphoneRowTitle()) {
    // The Allow row is offered only while the system has not decided and the coordinator has not
    // asked yet; otherwise the row opens the system settings.
    const bool mayAsk =
        recorder_->microphonePermission() == MicrophonePermissionStatus::undetermined &&
        !permissions()->hasRequestedMicrophone();
    menu_.setMicrophoneRow(
        std::string(mayAsk ? allowMicrophoneTitle : StatusMenuModel::openMicrophoneSettingsTitle));
  }
  changed();
}

void AppDelegate::registerFnPushToTalk() {
  // Skipped when already registered, while suspended, or while a dictation is busy, so a refresh
  // cannot swap the shortcut during a dictation.
  if (shortcuts_.pushToTalkToken() || !suspensionReasons_.empty() ||
      !preparation()->canApplySettings()) {
    return;
  }
  setListening(false);
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // Each hotkey callback holds only a weak pointer and does nothing once the delegate is gone.
  auto press = [weak] {
    if (auto self = weak.lock()) self->handlePress();
  };
  auto release = [weak] {
    if (auto self = weak.lock()) self->handleRelease();
  };
  auto chord = [weak] {
    if (auto self = weak.lock()) self->handleChord();
  };
  const auto preset = settings()->store().shortcut();
  try {
    // On failure any partial registration is removed, and the tray shows the shortcut-unavailable
    // warning and logs the error.
    shortcuts_.registerPushToTalk(preset, press, release, chord);
  } catch (const std::exception& error) {
    shortcuts_.unregisterPushToTalk();
    ++statusFlashGeneration_;
    menu_.icon = StatusMenuModel::Icon::warning;
    menu_.statusTitle = shortcutUnavailableTitle;
    changed();
    logger().error(std::string("[app] hotkey registration failed: ") + error.what());
  }
}

void AppDelegate::registerHandsFreeShortcut() {
  // Uses the same guards as push-to-talk, plus the hands-free setting, which must be on.
  if (!settings()->store().handsFreeEnabled() || shortcuts_.handsFreeToken() ||
      !suspensionReasons_.empty() || !preparation()->canApplySettings()) {
    return;
  }
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  (void)actions()->registerHandsFreeShortcut([this, weak] {
    shortcuts_.registerHandsFree([weak] {
      if (auto self = weak.lock()) self->toggleHandsFree(false);
    });
  });
}

}  // namespace quorvane
