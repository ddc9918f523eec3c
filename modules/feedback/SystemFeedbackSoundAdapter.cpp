/*
 * Plays each cue by resolving its theme name and starting the sound. A missing resolver, a missing
 * sound or a failed start counts as a failure. Each failing name goes to the reporter only the
 * first time.
 */
#include "modules/feedback/SystemFeedbackSoundAdapter.h"

#include "platform/foundation/Logger.h"

namespace quorvane {

SystemFeedbackSoundAdapter::SystemFeedbackSoundAdapter(
    std::shared_ptr<FeedbackSystemSoundResolving> resolver,
    std::shared_ptr<FeedbackSoundFailureReporting> failureReporter)
    : resolver_(std::move(resolver)), failureReporter_(std::move(failureReporter)) {}

void SystemFeedbackSoundAdapter::play(FeedbackSoundCue cue) {
  const std::string name(systemSoundName(cue));
  // The return skips the failure path only when a sound was found and started.
  if (auto sound = resolver_ ? resolver_->sound(name) : nullptr; sound && sound->play()) return;
  // insert(...).second is true only for a name not yet recorded. The name is recorded even when
  // there is no reporter, so it is never reported later.
  if (reportedSoundFailures_.insert(name).second && failureReporter_) {
    failureReporter_->reportUnavailableSound(name);
  }
}

void LoggerSoundFailureReporter::reportUnavailableSound(const std::string& name) {
  platform::Logger("com.velloran.Quorvane", "feedback")
      .error("Named system sound unavailable or failed to play: " + name);
}

}  // namespace quorvane
