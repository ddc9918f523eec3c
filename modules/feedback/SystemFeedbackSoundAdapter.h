#pragma once

#include <memory>
#include <set>
#include <string>

#include "modules/feedback/FeedbackSoundPlaying.h"

namespace quorvane {

// One named sound of the desktop's sound theme.
class FeedbackSystemSoundResource {
 public:
  virtual ~FeedbackSystemSoundResource() = default;
  // True when playing started.
  virtual bool play() = 0;
};

// Looks a sound up by its theme name; none when there is no such sound.
class FeedbackSystemSoundResolving {
 public:
  virtual ~FeedbackSystemSoundResolving() = default;
  virtual std::shared_ptr<FeedbackSystemSoundResource> sound(const std::string& name) = 0;
};

class FeedbackSoundFailureReporting {
 public:
  virtual ~FeedbackSoundFailureReporting() = default;
  virtual void reportUnavailableSound(const std::string& name) = 0;
};

// Plays each cue as a named theme sound. A sound that is missing or will not play is skipped and
// its name reported once for the life of the adapter.
class SystemFeedbackSoundAdapter final : public FeedbackSoundPlaying {
 public:
  SystemFeedbackSoundAdapter(std::shared_ptr<FeedbackSystemSoundResolving> resolver,
                             std::shared_ptr<FeedbackSoundFailureReporting> failureReporter);
  void play(FeedbackSoundCue cue) override;

 private:
  std::shared_ptr<FeedbackSystemSoundResolving> resolver_;
  std::shared_ptr<FeedbackSoundFailureReporting> failureReporter_;
  std::set<std::string> reportedSoundFailures_;
};

// Logs an unavailable sound at error level under "com.velloran.Quorvane" / "feedback".
class LoggerSoundFailureReporter final : public FeedbackSoundFailureReporting {
 public:
  void reportUnavailableSound(const std::string& name) override;
};

}  // namespace quorvane
