#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/dictation/DictationConfiguration.h"
#include "app/dictation/DictationWorkCoordinator.h"
#include "app/dictation/EscapeMonitorCallbacks.h"
#include "platform/foundation/Uuid.h"

namespace quorvane {

// What hands-free dictation needs beyond the work coordinator: the dictation it watches, the
// Escape watch it installed for it, and a generation counter that makes a late Escape harmless.
// Every arming and every clearing of a watch bumps the generation, and each Escape handler
// carries the generation it was armed with. Main thread only; owned by the action router.
class HandsFreeCoordinator final : public std::enable_shared_from_this<HandsFreeCoordinator> {
 public:
  struct ToggleDecision {
    enum class Case { start, stop, rejected };
    static ToggleDecision start(platform::Uuid id) { return {Case::start, id}; }
    static ToggleDecision stop(platform::Uuid id) { return {Case::stop, id}; }
    static ToggleDecision rejected() { return {Case::rejected, std::nullopt}; }

    Case kind;
    // The dictation that started or stopped; absent when rejected.
    std::optional<platform::Uuid> id;
    friend bool operator==(const ToggleDecision&, const ToggleDecision&) = default;
  };

  struct CancelDecision {
    enum class Case { cancel, ignored };
    static CancelDecision cancel(platform::Uuid id) { return {Case::cancel, id}; }
    static CancelDecision ignored() { return {Case::ignored, std::nullopt}; }

    Case kind;
    std::optional<platform::Uuid> id;
    friend bool operator==(const CancelDecision&, const CancelDecision&) = default;
  };

  using CancellationRequested = std::function<void(platform::Uuid id)>;

  HandsFreeCoordinator(std::shared_ptr<DictationWorkCoordinator> workCoordinator,
                       InstallEscapeMonitor installEscapeMonitor,
                       RemoveEscapeMonitor removeEscapeMonitor,
                       CancellationRequested onCancellationRequested);
  HandsFreeCoordinator(const HandsFreeCoordinator&) = delete;
  HandsFreeCoordinator& operator=(const HandsFreeCoordinator&) = delete;

  // Starts a hands-free dictation when none is watched, else ends the capture of the watched one.
  // Must be called on an object owned by a shared_ptr (the Escape handler holds it weakly).
  ToggleDecision toggle(DictationConfiguration configuration);
  // Stops watching; `cancel` when the watched dictation was hands-free and still current.
  CancelDecision cancel();
  // The dictation ended elsewhere: stop watching it.
  void sessionDidEnd(const platform::Uuid& id);

  const std::optional<platform::Uuid>& monitoredSessionID() const { return monitoredSessionID_; }
  std::int64_t monitorGeneration() const { return monitorGeneration_; }

 private:
  // Takes the identifier by value: cancelling removes the watch, which may destroy the running
  // handler together with the identifier it carries.
  void handleEscape(platform::Uuid sessionID, std::int64_t generation);
  void discardStaleMonitorIfNeeded();
  void clearMonitor();

  std::shared_ptr<DictationWorkCoordinator> workCoordinator_;
  InstallEscapeMonitor installEscapeMonitor_;
  RemoveEscapeMonitor removeEscapeMonitor_;
  CancellationRequested onCancellationRequested_;
  std::optional<platform::Uuid> monitoredSessionID_;
  EscapeMonitorToken escapeMonitorToken_;
  std::int64_t monitorGeneration_ = 0;
};

}  // namespace quorvane
