#include "modules/hotkey/HotkeyRegistrationError.h"

#include <string>

namespace quorvane {

namespace {

std::string describe(HotkeyRegistrationError::Case kind, std::optional<std::int32_t> status) {
  // std::to_string writes a signed decimal: a leading minus sign, no leading zeros.
  const std::string code = status ? std::to_string(*status) : std::string();
  switch (kind) {
    case HotkeyRegistrationError::Case::keyCombinationUnavailable:
      return "Shortcut unavailable (macOS error " + code +
             "). Choose another shortcut or release it in the other app.";
    case HotkeyRegistrationError::Case::eventHandlerUnavailable:
      return "Shortcut event handler unavailable (macOS error " + code + "). Restart Quorvane.";
    case HotkeyRegistrationError::Case::modifierMonitorUnavailable:
      return "Fn monitoring could not start. Check Input Monitoring permission and restart "
             "Quorvane.";
  }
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
