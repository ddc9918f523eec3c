/*
 * Chooses and applies the microphone input through a caller-supplied Select callback. select()
 * tries the preferred device and falls back to the default only when that device is unavailable.
 * apply() adds the permission gate, remembers and logs failures, and resets the stored preference.
 */
#include "app/dictation/InputSelectionCoordinator.h"

#include "app/dictation/AppLogger.h"
#include "modules/recorder/RecorderError.h"
#include "modules/settings/SettingsStore.h"
#include "platform/foundation/ErrorDescription.h"

namespace quorvane {

InputSelectionCoordinator::Outcome InputSelectionCoordinator::select(
    const std::string& preferredUID, const Select& select) {
  std::optional<std::string> request;
  // The system-input identifier becomes a request for no device, which also rules out a fallback.
  if (preferredUID != SettingsStore::systemInputUID) request = preferredUID;
  try {
    select(request);
    return Outcome::selectedPreferred;
  } catch (const RecorderError& error) {
    // Any other error kind, or a failure while already asking for the default, propagates
    // unchanged.
    if (error.kind() != RecorderError::Case::inputDeviceUnavailable || !request) throw;
  }
  // The preferred device has gone: the default input instead. Its own failure is the result.
  select(std::nullopt);
  return Outcome::fellBackToSystemDefault;
}

std::optional<InputSelectionCoordinator::Outcome> InputSelectionCoordinator::apply(
    const std::string& preferredUID, MicrophonePermissionStatus permission, SettingsStore& store,
    const Select& select) {
  if (permission != MicrophonePermissionStatus::granted) return std::nullopt;
  Outcome outcome;
  try {
    outcome = InputSelectionCoordinator::select(preferredUID, select);
  } catch (...) {
    selectionError_ = std::current_exception();
    appLogger().error("[app] input selection failed: " +
                      platform::errorDescription(selectionError_, "unknown error"));
    throw;
  }
  // The preference is reset only if the store still names the missing device, so a choice made
  // meanwhile is kept.
  if (outcome == Outcome::fellBackToSystemDefault && store.inputDeviceUID() == preferredUID) {
    store.setInputDeviceUID(std::string(SettingsStore::systemInputUID));
  }
  // A success clears the error left by an earlier failure.
  selectionError_ = nullptr;
  return outcome;
}

}  // namespace quorvane
