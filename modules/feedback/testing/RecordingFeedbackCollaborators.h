/*
 * Test doubles for the feedback collaborators: each records what it is asked for in a public
 * vector that the test reads afterwards. The sound player keeps cues, the announcer keeps texts,
 * and the failure reporter keeps unavailable sound names. The scheduler records each delay and
 * then forwards the call to the scheduler it wraps. The sound resolver serves sounds from the
 * sounds map and logs each successful play into played.
 */
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modules/feedback/FeedbackAnnouncing.h"
#include "modules/feedback/FeedbackReducedMotionProviding.h"
#include "modules/feedback/FeedbackScheduling.h"
#include "modules/feedback/FeedbackSoundPlaying.h"
#include "modules/feedback/SystemFeedbackSoundAdapter.h"

namespace quorvane::testing {

class RecordingSoundPlayer final : public FeedbackSoundPlaying {
 public:
  void play(FeedbackSoundCue cue) override { cues.push_back(cue); }
  std::vector<FeedbackSoundCue> cues;
};

class RecordingAnnouncer final : public FeedbackAnnouncing {
 public:
  void announce(const std::string& text) override { texts.push_back(text); }
  std::vector<std::string> texts;
};

// A reduce-motion setting the test can change between calls.
class SettableReducedMotion final : public FeedbackReducedMotionProviding {
 public:
  bool isEnabled() const override { return enabled; }
  bool enabled = false;
};

// Passes everything to another scheduler and records each requested delay.
class RecordingScheduler final : public FeedbackScheduling {
 public:
  explicit RecordingScheduler(std::shared_ptr<FeedbackScheduling> inner)
      : inner_(std::move(inner)) {}
  double now() const override { return inner_->now(); }
  std::shared_ptr<FeedbackCancellation> schedule(double delay,
                                                 std::function<void()> action) override {
    delays.push_back(delay);
    // The delay is recorded before forwarding, so it is listed even if the inner scheduler throws;
    // the cancellation handed back is the inner scheduler's.
    return inner_->schedule(delay, std::move(action));
  }
  std::vector<double> delays;

 private:
  std::shared_ptr<FeedbackScheduling> inner_;
};

// Sounds by name: present and playable, present but failing to play, or missing.
class FakeSystemSoundResolver final : public FeedbackSystemSoundResolving {
 public:
  enum class Sound { playable, failing };
  class Resource final : public FeedbackSystemSoundResource {
   public:
    Resource(bool plays, std::vector<std::string>* played, std::string name)
        : plays_(plays), played_(played), name_(std::move(name)) {}
    bool play() override {
      if (plays_) played_->push_back(name_);
      // A failing sound returns false and records nothing.
      return plays_;
    }

   private:
    bool plays_;
    // Points into the resolver's played vector, so a resource must not outlive the resolver that
    // made it.
    std::vector<std::string>* played_;
    std::string name_;
  };

  std::shared_ptr<FeedbackSystemSoundResource> sound(const std::string& name) override {
    auto it = sounds.find(name);
    // An unknown name yields nullptr, the missing case; a known name gets a fresh resource on each
    // call, which plays only when marked playable.
    if (it == sounds.end()) return nullptr;
    return std::make_shared<Resource>(it->second == Sound::playable, &played, name);
  }

  std::map<std::string, Sound> sounds;
  std::vector<std::string> played;
};

class RecordingSoundFailureReporter final : public FeedbackSoundFailureReporting {
 public:
  void reportUnavailableSound(const std::string& name) override { names.push_back(name); }
  std::vector<std::string> names;
};

}  // namespace quorvane::testing
