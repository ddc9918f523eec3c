#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quorvane {

// The login item's state as the service reports it. Other values than these may occur and are
// carried through unchanged.
struct LoginItemServiceStatus {
  int rawValue = 0;

  static constexpr int notRegistered = 0;
  static constexpr int enabled = 1;
  static constexpr int requiresApproval = 2;
  static constexpr int notFound = 3;
  // Values of the autostart entry that stands in for the service on Linux: a file of our name
  // that Quorvane did not write, and no program file for an entry to start.
  static constexpr int foreignEntry = 4;
  static constexpr int programMissing = 5;

  friend bool operator==(const LoginItemServiceStatus&, const LoginItemServiceStatus&) = default;
};

// Turns launching at login on and off and keeps the last status read and the text of the last
// failure, for the Settings window. The service is reached only through its three callbacks.
// Main-thread object.
class LoginItemCoordinator final {
 public:
  LoginItemCoordinator(std::function<LoginItemServiceStatus()> readStatus,
                       std::function<void()> registerItem, std::function<void()> unregisterItem);

  LoginItemServiceStatus status() const { return status_; }
  const std::optional<std::string>& actionError() const { return actionError_; }

  // Reads the status; "not found" counts as not registered.
  void refresh();
  // Registers (true) or unregisters (false), keeps a failure's text (clears it after a
  // success) and reads the status again. Never throws.
  void setEnabled(bool enabled);

 private:
  std::function<LoginItemServiceStatus()> readStatus_;
  std::function<void()> register_;
  std::function<void()> unregister_;
  LoginItemServiceStatus status_{LoginItemServiceStatus::notRegistered};
  std::optional<std::string> actionError_;
};

}  // namespace quorvane
