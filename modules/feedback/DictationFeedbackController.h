#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "modules/feedback/FeedbackAnnouncing.h"
#include "modules/feedback/FeedbackPosition.h"
#include "modules/feedback/FeedbackPresentation.h"
#include "modules/feedback/FeedbackReducedMotionProviding.h"
#include "modules/feedback/FeedbackScheduling.h"
#include "modules/feedback/FeedbackSoundPlaying.h"
#include "modules/feedback/FeedbackWindowAdapting.h"

namespace quorvane {

// Turns each phase of a dictation into what the overlay shows: the presentation handed to the
// window, the automatic dismissal, the busy notice, the throttled level, the sound cue and the
// accessibility announcement. Main thread only; shared-owned, since its delayed actions hold it
// weakly. Every delayed action also checks a generation counter, so a late one of an earlier
// state does nothing.
class DictationFeedbackController
    : public std::enable_shared_from_this<DictationFeedbackController> {
 public:
  using Position = FeedbackPosition;

  class State {
   public:
    enum class Kind { listening, processing, waitingForModel, inserted, copied, cancelled, failed };

    static State listening(double elapsed) { return State(Kind::listening, elapsed); }
    static State processing() { return State(Kind::processing); }
    // Processing that has to wait until the speech model is there.
    static State waitingForModel() { return State(Kind::waitingForModel); }
    static State inserted() { return State(Kind::inserted); }
    static State copied() { return State(Kind::copied); }
    static State cancelled() { return State(Kind::cancelled); }
    static State failed() { return State(Kind::failed); }

    Kind kind() const { return kind_; }
    // Seconds since listening began; 0 for the other states.
    double elapsed() const { return elapsed_; }

    // The elapsed value counts only for listening.
    friend bool operator==(const State& a, const State& b) {
      return a.kind_ == b.kind_ && (a.kind_ != Kind::listening || a.elapsed_ == b.elapsed_);
    }

   private:
    explicit State(Kind kind, double elapsed = 0) : kind_(kind), elapsed_(elapsed) {}
    Kind kind_;
    double elapsed_;
  };

  // The shortest spacing between two levels that reach the window.
  static constexpr double levelInterval = 1.0 / 30.0;

  static std::shared_ptr<DictationFeedbackController> create(
      Position position, bool soundsEnabled,
      std::shared_ptr<FeedbackReducedMotionProviding> reducedMotion,
      std::shared_ptr<FeedbackScheduling> scheduler, std::shared_ptr<FeedbackWindowAdapting> window,
      std::shared_ptr<FeedbackSoundPlaying> sound, std::shared_ptr<FeedbackAnnouncing> announcer);
  // For substituting collaborators: a fixed reduce-motion answer and no announcements.
  static std::shared_ptr<DictationFeedbackController> create(
      Position position, bool soundsEnabled, bool reducedMotion,
      std::shared_ptr<FeedbackScheduling> scheduler, std::shared_ptr<FeedbackWindowAdapting> window,
      std::shared_ptr<FeedbackSoundPlaying> sound);

  // Presents `state`. Listening while listening only refreshes the elapsed time on the card.
  void show(const State& state);
  // Shows "Hands-free unavailable" for 2 s, over the current state or on its own.
  void showBusy();
  // Takes the overlay down and cancels everything pending.
  void hide();
  // The microphone level while listening; anything else drops it.
  void updateLevel(double level);

  Position position() const { return position_; }
  bool soundsEnabled() const { return soundsEnabled_; }
  const std::optional<State>& state() const { return state_; }
  const std::optional<FeedbackPresentation>& presentation() const { return presentation_; }

  struct Passkey {
    explicit Passkey() = default;
  };
  DictationFeedbackController(Passkey, Position position, bool soundsEnabled,
                              std::shared_ptr<FeedbackReducedMotionProviding> reducedMotion,
                              std::shared_ptr<FeedbackScheduling> scheduler,
                              std::shared_ptr<FeedbackWindowAdapting> window,
                              std::shared_ptr<FeedbackSoundPlaying> sound,
                              std::shared_ptr<FeedbackAnnouncing> announcer);

 private:
  void cancelNoticeDismissal();
  void cancelPendingLevelDelivery();
  void scheduleDismissal(const State& state, std::uint64_t generation);
  void deliverPendingLevel(std::uint64_t generation, std::uint64_t deliveryGeneration);
  void playSound(const State& state, const std::optional<State>& previous);
  void endNotice(std::uint64_t noticeGeneration);
  bool animated() const;
  static double normalizedLevel(double level);

  const Position position_;
  const bool soundsEnabled_;
  const std::shared_ptr<FeedbackReducedMotionProviding> reducedMotion_;
  const std::shared_ptr<FeedbackScheduling> scheduler_;
  const std::shared_ptr<FeedbackWindowAdapting> window_;
  const std::shared_ptr<FeedbackSoundPlaying> sound_;
  const std::shared_ptr<FeedbackAnnouncing> announcer_;

  std::optional<State> state_;
  std::optional<FeedbackPresentation> presentation_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<FeedbackCancellation> dismissal_;
  std::shared_ptr<FeedbackCancellation> levelDelivery_;
  std::uint64_t levelDeliveryGeneration_ = 0;
  std::optional<double> lastLevelDeliveryTime_;
  std::optional<double> pendingLevel_;
  std::shared_ptr<FeedbackCancellation> noticeDismissal_;
  std::uint64_t noticeGeneration_ = 0;
};

}  // namespace quorvane
