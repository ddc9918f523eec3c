#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/dictation/DictationConfiguration.h"
#include "app/dictation/DictationWorkCoordinator.h"
#include "app/dictation/EscapeMonitorCallbacks.h"
#include "app/dictation/HandsFreeCoordinator.h"
#include "platform/foundation/Uuid.h"

namespace quorvane {

// Turns the user's dictation actions (push-to-talk press and release, the hands-free toggle, a
// cancel, a capture that ended by itself, a failure, suspension) into transitions of the work
// coordinator and one short feedback signal each. Permissions, recording and delivery are the
// callers' business. Main thread only; the callbacks run synchronously inside each operation.
class DictationActionRouter final : public std::enable_shared_from_this<DictationActionRouter> {
 public:
  // The signal for the overlay: a state to show, or the busy notice.
  enum class Feedback { listening, processing, cancelled, failed, busy };

  using FeedbackCallback = std::function<void(Feedback feedback)>;
  using CancelCapture = std::function<void(platform::Uuid id)>;
  // A shortcut registration; throws when the shortcut cannot be registered.
  using Registration = std::function<void()>;

  static constexpr std::string_view shortcutFailureText =
      "Control + Alt + Space unavailable. Disable hands-free shortcut in Settings or resolve "
      "the conflicting shortcut.";

  DictationActionRouter(std::shared_ptr<DictationWorkCoordinator> work,
                        InstallEscapeMonitor installEscape, RemoveEscapeMonitor removeEscape,
                        FeedbackCallback feedback, CancelCapture cancelCapture);
  DictationActionRouter(const DictationActionRouter&) = delete;
  DictationActionRouter& operator=(const DictationActionRouter&) = delete;

  // The operations below must be called on an object owned by a shared_ptr.

  // The identifier of the push-to-talk dictation that began, or nothing (previewing, busy,
  // suspended) without feedback.
  std::optional<platform::Uuid> pressPushToTalk(DictationConfiguration configuration,
                                                bool previewing);
  // The dictation whose capture this release ended, or nothing without feedback.
  std::optional<platform::Uuid> releasePushToTalk();
  // The push-to-talk key was held for a key combination of the user's: the push-to-talk
  // dictation still capturing is released without feedback, for the caller to discard. Its
  // identifier, or nothing (no such dictation) with no change.
  std::optional<platform::Uuid> discardPushToTalk();
  // Always sends one feedback: listening, processing, or busy when rejected.
  HandsFreeCoordinator::ToggleDecision toggle(DictationConfiguration configuration,
                                              bool previewing);
  // The recorder's capture ended (a stop, its time limit, a cancel).
  std::optional<platform::Uuid> captureEnded();
  void failed(const platform::Uuid& id);
  // The menu's cancel command.
  void cancelHandsFree();
  // Sleep, lock, termination or a lost permission; sends cancelled only for a current dictation.
  void suspend();
  // Runs `registration`; a failure is logged and kept as shortcutFailure(), never passed on.
  bool registerHandsFreeShortcut(const Registration& registration);

  const std::optional<std::string>& shortcutFailure() const { return shortcutFailure_; }

 private:
  HandsFreeCoordinator& handsFree();
  void cancel(const platform::Uuid& id);
  void send(Feedback feedback) const;

  std::shared_ptr<DictationWorkCoordinator> work_;
  FeedbackCallback feedback_;
  CancelCapture cancelCapture_;
  InstallEscapeMonitor installEscape_;
  RemoveEscapeMonitor removeEscape_;
  std::optional<std::string> shortcutFailure_;
  std::shared_ptr<HandsFreeCoordinator> handsFree_;
};

}  // namespace quorvane
