#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace quorvane {

// Why a global shortcut could not be registered. The statuses are the hot-key status codes of
// the registry's interface (signed 32-bit), whatever the system layer beneath maps them from.
class HotkeyRegistrationError : public std::exception {
 public:
  enum class Case {
    keyCombinationUnavailable,
    eventHandlerUnavailable,
    modifierMonitorUnavailable
  };

  static HotkeyRegistrationError keyCombinationUnavailable(std::int32_t status);
  static HotkeyRegistrationError eventHandlerUnavailable(std::int32_t status);
  static HotkeyRegistrationError modifierMonitorUnavailable();

  Case kind() const { return case_; }
  // The system's status; absent for `modifierMonitorUnavailable`.
  std::optional<std::int32_t> status() const { return status_; }
  // The user-facing description.
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const HotkeyRegistrationError& a, const HotkeyRegistrationError& b) {
    return a.case_ == b.case_ && a.status_ == b.status_;
  }

 private:
  HotkeyRegistrationError(Case kind, std::optional<std::int32_t> status);

  Case case_;
  std::optional<std::int32_t> status_;
  std::string description_;
};

}  // namespace quorvane
