/*
 * Reaches the login item only through its three callbacks, keeping the status read last and the
 * text of the last failure.
 */
#include "app/dictation/LoginItemCoordinator.h"

#include <exception>
#include <utility>

namespace quorvane {

LoginItemCoordinator::LoginItemCoordinator(std::function<LoginItemServiceStatus()> readStatus,
                                           std::function<void()> registerItem,
                                           std::function<void()> unregisterItem)
    : readStatus_(std::move(readStatus)),
      register_(std::move(registerItem)),
      unregister_(std::move(unregisterItem)) {}

void LoginItemCoordinator::refresh() {
  LoginItemServiceStatus read = readStatus_();
  // Only "not found" is mapped. Every other value, known or not, is stored as read.
  if (read.rawValue == LoginItemServiceStatus::notFound) {
    read.rawValue = LoginItemServiceStatus::notRegistered;
  }
  status_ = read;
}

void LoginItemCoordinator::setEnabled(bool enabled) {
  try {
    if (enabled) {
      register_();
    } else {
      unregister_();
    }
    actionError_.reset();
  } catch (const std::exception& failure) {
    // The exception's own text is kept; a non-standard exception gets the fixed text below.
    actionError_ = failure.what();
  } catch (...) {
    actionError_ = "The login item could not be changed.";
  }
  // The status is read after a success and after a failure, so status() matches the service's
  // actual state.
  refresh();
}

}  // namespace quorvane
