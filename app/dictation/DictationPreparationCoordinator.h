#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/dictation/DictationActionRouter.h"
#include "app/dictation/DictationConfiguration.h"
#include "app/dictation/DictationMode.h"
#include "app/dictation/DictationPreparation.h"
#include "app/dictation/DictationWorkCoordinator.h"
#include "app/dictation/EscapeMonitorCallbacks.h"
#include "app/personalization/PersonalizationCoordinator.h"
#include "modules/output/TextOutput.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/Uuid.h"

namespace quorvane {

// The interval between the trigger of a dictation and its beginning. It captures the delivery
// target at once (before anything can move the focus), fetches the personalization snapshot in a
// task, and, when the snapshot is in and the preparation is still current, has the action router
// begin the dictation and hands its identifier to the caller's start callback. It also keeps the
// target captured for a command chosen from the status menu, which by then has taken the focus.
// Main-thread object, owned by a shared_ptr; only the snapshot is fetched elsewhere.
class DictationPreparationCoordinator final
    : public std::enable_shared_from_this<DictationPreparationCoordinator> {
 public:
  // Suspends until the snapshot is in; never fails but for cancellation.
  using SnapshotSource = std::function<platform::Task<PersonalizationCoordinator::Snapshot>()>;
  using Condition = std::function<bool()>;
  using StateChanged = std::function<void()>;
  using FeedbackCallback = DictationActionRouter::FeedbackCallback;
  // The focused target, as TextOutput::captureTarget() gives it, or nothing.
  using CaptureTarget = std::function<std::optional<TextOutput::Target>()>;
  // The dictation began: its identifier, its configuration with the snapshot, its target.
  using Start = std::function<void(platform::Uuid id, DictationConfiguration configuration,
                                   std::optional<TextOutput::Target> target)>;
  // Runs the expiry of a menu capture later.
  using ScheduleExpiry = std::function<void(std::function<void()> expiry)>;

  // A capture for a command chosen from the status menu; `generation` is fresh for each capture.
  struct MenuTarget {
    platform::Uuid generation;
    std::optional<TextOutput::Target> target;
  };

  // PersonalizationCoordinator::capture() over the default stores.
  static SnapshotSource defaultSnapshot();

  // `environment` runs the preparation task; an empty `snapshot` means defaultSnapshot(). Every
  // other callback is required. `isPreviewing` is true while the microphone test runs;
  // `canStart` whether a dictation may start now (not suspended, permissions granted).
  DictationPreparationCoordinator(platform::TaskEnvironment environment,
                                  std::shared_ptr<DictationWorkCoordinator> work,
                                  std::shared_ptr<DictationActionRouter> actions,
                                  SnapshotSource snapshot, Condition isPreviewing,
                                  Condition canStart, InstallEscapeMonitor installEscape,
                                  RemoveEscapeMonitor removeEscape, StateChanged stateChanged,
                                  FeedbackCallback feedback);
  DictationPreparationCoordinator(const DictationPreparationCoordinator&) = delete;
  DictationPreparationCoordinator& operator=(const DictationPreparationCoordinator&) = delete;

  // Opens a preparation; false when refused (busy, previewing, unable to start, one already
  // runs) or when a hands-free Escape watch cannot be installed. `captureTarget` is called at
  // most once, during the call, and never on a refusal; `start` at most once, later.
  bool prepare(DictationMode mode, DictationConfiguration configuration, bool fromMenu,
               const CaptureTarget& captureTarget, Start start);
  // The push-to-talk shortcut went up: a push-to-talk preparation is abandoned. Returns the
  // dictation whose capture this release ended, if any.
  std::optional<platform::Uuid> releasePushToTalk();
  // The push-to-talk key turned out to be part of a key combination of the user's: a push-to-talk
  // preparation is abandoned, and the push-to-talk dictation still capturing is released without
  // feedback. Returns that dictation, which the caller discards, if any.
  std::optional<platform::Uuid> discardPushToTalk();
  // Abandons the running preparation (and drops the menu capture).
  void cancel();

  // The mode being prepared; absent when idle.
  const std::optional<DictationMode>& mode() const { return tokens_.mode(); }
  // Nothing in flight or being prepared, and the work coordinator not suspended.
  bool canApplySettings() const { return work_->canCleanup() && !tokens_.mode(); }
  bool admitSettingsChange() const { return canApplySettings(); }

  // The pointer moved over the status item: a fresh capture replaces the held one.
  void statusButtonPressed(const CaptureTarget& captureTarget);
  // A click on the status item or the menu opening: captures only when nothing is held.
  void menuWillOpen(const CaptureTarget& captureTarget);
  // Drops the capture on a later turn, unless it has been replaced by then. An empty
  // `scheduleExpiry` posts the expiry to the main executor.
  void menuDidClose(ScheduleExpiry scheduleExpiry = {});
  void discardMenuTarget() { menuTarget_.reset(); }
  const std::optional<MenuTarget>& menuTarget() const { return menuTarget_; }

 private:
  static platform::Task<void> runPreparation(std::weak_ptr<DictationPreparationCoordinator> owner,
                                             platform::Uuid id, DictationMode mode,
                                             DictationConfiguration configuration, Start start,
                                             std::optional<TextOutput::Target> target);
  static platform::Task<PersonalizationCoordinator::Snapshot> fetchSnapshot(SnapshotSource source);
  // The snapshot is in and the preparation has finished: begin the dictation unless that is no
  // longer allowed, then announce the change once.
  void beginPrepared(DictationMode mode, const DictationConfiguration& configuration,
                     const Start& start, const std::optional<TextOutput::Target>& target,
                     bool cancelled);
  bool finish(const platform::Uuid& id);
  void clearMonitor();

  platform::TaskEnvironment environment_;
  std::shared_ptr<DictationWorkCoordinator> work_;
  std::shared_ptr<DictationActionRouter> actions_;
  SnapshotSource snapshot_;
  Condition isPreviewing_;
  Condition canStart_;
  InstallEscapeMonitor installEscape_;
  RemoveEscapeMonitor removeEscape_;
  StateChanged stateChanged_;
  FeedbackCallback feedback_;
  DictationPreparation tokens_;
  platform::TaskHandle task_;
  EscapeMonitorToken escapeMonitor_;
  std::optional<MenuTarget> menuTarget_;
};

}  // namespace quorvane
