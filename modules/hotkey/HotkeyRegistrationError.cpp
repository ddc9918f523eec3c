/*
 * Builds the user-facing text that each HotkeyRegistrationError carries. The private constructor
 * runs describe() once and stores the result, so errorDescription() and what() return the same
 * string for the error's whole life. describe() picks the wording by case: a key-combination
 * failure is worded by grabFailure() from its status, an event-handler failure has its own wording
 * only for the internal-error status, and a monitor failure ignores the status entirely. The three
 * named factories are the only way to build an error, and they fix which case carries a status and
 * which does not.
 */
#include "modules/hotkey/HotkeyRegistrationError.h"

#include <string>

#include "modules/hotkey/HotkeyEventTarget.h"

namespace quorvane {

namespace {

// What the X server's answer means for the user. The statuses are those the X11 event target
// maps its answers to; any other is named by its number.
std::string grabFailure(std::int32_t status) {
  // Each known status gets a message that tells the user what to do next; every other status falls
  // to the numbered wording.
  switch (status) {
    case HotkeyStatus::eventHotKeyExistsErr:
      return "Shortcut unavailable: another application already uses this key combination. "
             "Choose another shortcut, or free it in that application or in your desktop's "
             "keyboard shortcut settings.";
    case HotkeyStatus::eventHotKeyInvalidErr:
      return "Shortcut unavailable: the X server cannot grab this key combination on your "
             "keyboard. Choose another shortcut.";
    case HotkeyStatus::eventInternalErr:
      return "Shortcut unavailable: there is no connection to the X server. Restart Quorvane "
             "in an X11 session.";
    default:
      // std::to_string writes a signed decimal: a leading minus sign, no leading zeros.
      return "Shortcut unavailable (error " + std::to_string(status) +
             "). Choose another shortcut or release it in the other application.";
  }
}

std::string describe(HotkeyRegistrationError::Case kind, std::optional<std::int32_t> status) {
  switch (kind) {
    case HotkeyRegistrationError::Case::keyCombinationUnavailable:
      // The factory for this case always passes a status, so value_or is only there because the
      // field is optional.
      return grabFailure(status.value_or(HotkeyStatus::noErr));
    case HotkeyRegistrationError::Case::eventHandlerUnavailable:
      // Comparing an optional with a value is false when the optional is empty, so a missing
      // status gets the numbered wording.
      if (status == HotkeyStatus::eventInternalErr) {
        return "Shortcut event handler unavailable: there is no connection to the X server. "
               "Restart Quorvane in an X11 session.";
      }
      return "Shortcut event handler unavailable (error " +
             std::to_string(status.value_or(HotkeyStatus::noErr)) + "). Restart Quorvane.";
    case HotkeyRegistrationError::Case::modifierMonitorUnavailable:
      return "Fn monitoring could not start. Check Input Monitoring permission and restart "
             "Quorvane.";
  }
  // Reached only for a Case value outside the three enumerators; the description is then empty.
  return {};
}

}  // namespace

HotkeyRegistrationError::HotkeyRegistrationError(Case kind, std::optional<std::int32_t> status)
    : case_(kind), status_(status), description_(describe(kind, status)) {}

HotkeyRegistrationError HotkeyRegistrationError::keyCombinationUnavailable(std::int32_t status) {
  return HotkeyRegistrationError(Case::keyCombinationUnavailable, status);
}

HotkeyRegistrationError HotkeyRegistrationError::eventHandlerUnavailable(std::int32_t status) {
  return HotkeyRegistrationError(Case::eventHandlerUnavailable, status);
}

HotkeyRegistrationError HotkeyRegistrationError::modifierMonitorUnavailable() {
  return HotkeyRegistrationError(Case::modifierMonitorUnavailable, std::nullopt);
}

}  // namespace quorvane
