/*
 * Maps each dictation phase to overlay output: show builds a fresh presentation, announces a
 * changed text, plays a cue and schedules an automatic hide; showBusy lays a timed notice over
 * whatever is shown; updateLevel throttles microphone levels to one window update per
 * levelInterval. generation_, noticeGeneration_ and levelDeliveryGeneration_ are bumped whenever
 * their pending action is cancelled or replaced, and each scheduled callback captures the value it
 * was scheduled under and does nothing once it differs. Callbacks hold the controller weakly, so
 * one firing after destruction is dropped.
 */
#include "modules/feedback/DictationFeedbackController.h"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "modules/feedback/FeedbackStateText.h"

namespace quorvane {

namespace {

using State = DictationFeedbackController::State;
using Kind = State::Kind;

constexpr const char* kBusyNotice = "Hands-free unavailable";
// State text of the card when the busy notice appears while nothing else is shown.
constexpr const char* kNoticeOnlyText = "Dictation";
// Seconds the busy notice stays before endNotice removes it.
constexpr double kNoticeDuration = 2.0;

// The fixed state line for each kind; show also compares these texts to decide whether to
// announce.
std::string text(const State& state) {
  switch (state.kind()) {
    case Kind::listening:
      return std::string(FeedbackStateText::listening);
    case Kind::processing:
      return std::string(FeedbackStateText::processing);
    case Kind::waitingForModel:
      return std::string(FeedbackStateText::waitingForModel);
    case Kind::inserted:
      return std::string(FeedbackStateText::inserted);
    case Kind::copied:
      return std::string(FeedbackStateText::copied);
    case Kind::cancelled:
      return std::string(FeedbackStateText::cancelled);
    case Kind::failed:
      return std::string(FeedbackStateText::failed);
  }
  return "";
}

// "mm:ss" of the whole seconds; minutes are not capped.
std::optional<std::string> elapsedText(const State& state) {
  // Only listening has an elapsed line; the other states get none.
  if (state.kind() != Kind::listening) return std::nullopt;
  double seconds = state.elapsed();
  if (!std::isfinite(seconds)) seconds = 0;
  // NaN and infinities become 0, negatives clamp to 0, and fractions drop: 75.9 gives "01:15" and
  // 3725 gives "62:05".
  seconds = std::floor(std::max(0.0, seconds));
  // Far beyond any recording, but the conversion must not overflow.
  constexpr double limit = 9e18;
  const auto whole = static_cast<std::int64_t>(std::min(seconds, limit));
  return fmt::format("{:02d}:{:02d}", whole / 60, whole % 60);
}

// In-progress states have no delay, so their card stays until the next show or hide; finished
// states hide after 1.5 or 4 seconds.
std::optional<double> dismissalDelay(const State& state) {
  switch (state.kind()) {
    case Kind::listening:
    case Kind::processing:
    case Kind::waitingForModel:
      return std::nullopt;
    case Kind::inserted:
    case Kind::cancelled:
      return 1.5;
    case Kind::copied:
    case Kind::failed:
      return 4.0;
  }
  return std::nullopt;
}

std::optional<FeedbackSoundCue> soundCue(const State& state, const std::optional<State>& previous) {
  switch (state.kind()) {
    case Kind::listening:
      // A listening refresh plays nothing; arriving at listening from anything else, or from
      // nothing, plays the start cue.
      if (previous && previous->kind() == Kind::listening) return std::nullopt;
      return FeedbackSoundCue::start;
    case Kind::processing:
    case Kind::waitingForModel: {
      // One stop cue for the end of a recording, however often its processing changes words.
      const bool fromTheOther =
          previous && previous->kind() != state.kind() &&
          (previous->kind() == Kind::processing || previous->kind() == Kind::waitingForModel);
      // Switching between processing and waitingForModel is silent; arriving from any other state,
      // or repeating the same kind, plays stop.
      if (fromTheOther) return std::nullopt;
      return FeedbackSoundCue::stop;
    }
    case Kind::cancelled:
      return FeedbackSoundCue::stop;
    case Kind::inserted:
    case Kind::copied:
      return FeedbackSoundCue::success;
    case Kind::failed:
      return FeedbackSoundCue::failure;
  }
  return std::nullopt;
}

// show passes level 0, so each new state starts at the lowest level.
FeedbackPresentation presentationFor(const State& state, double level) {
  const auto stateText = text(state);
  return FeedbackPresentation(stateText, elapsedText(state), level, stateText);
}

}  // namespace

std::shared_ptr<DictationFeedbackController> DictationFeedbackController::create(
    Position position, bool soundsEnabled,
    std::shared_ptr<FeedbackReducedMotionProviding> reducedMotion,
    std::shared_ptr<FeedbackScheduling> scheduler, std::shared_ptr<FeedbackWindowAdapting> window,
    std::shared_ptr<FeedbackSoundPlaying> sound, std::shared_ptr<FeedbackAnnouncing> announcer) {
  // The Passkey can only be built by the class itself, so every controller comes from create and
  // is shared-owned, which weak_from_this in the delayed actions needs.
  return std::make_shared<DictationFeedbackController>(
      Passkey{}, position, soundsEnabled, std::move(reducedMotion), std::move(scheduler),
      std::move(window), std::move(sound), std::move(announcer));
}

std::shared_ptr<DictationFeedbackController> DictationFeedbackController::create(
    Position position, bool soundsEnabled, bool reducedMotion,
    std::shared_ptr<FeedbackScheduling> scheduler, std::shared_ptr<FeedbackWindowAdapting> window,
    std::shared_ptr<FeedbackSoundPlaying> sound) {
  return create(position, soundsEnabled,
                std::make_shared<FixedReducedMotionProvider>(reducedMotion), std::move(scheduler),
                std::move(window), std::move(sound), std::make_shared<NoopFeedbackAnnouncer>());
}

DictationFeedbackController::DictationFeedbackController(
    Passkey, Position position, bool soundsEnabled,
    std::shared_ptr<FeedbackReducedMotionProviding> reducedMotion,
    std::shared_ptr<FeedbackScheduling> scheduler, std::shared_ptr<FeedbackWindowAdapting> window,
    std::shared_ptr<FeedbackSoundPlaying> sound, std::shared_ptr<FeedbackAnnouncing> announcer)
    : position_(position),
      soundsEnabled_(soundsEnabled),
      reducedMotion_(std::move(reducedMotion)),
      scheduler_(std::move(scheduler)),
      window_(std::move(window)),
      sound_(std::move(sound)),
      announcer_(std::move(announcer)) {}

void DictationFeedbackController::show(const State& newState) {
  // Listening while listening keeps the level and notice and bumps no counter, so the pending
  // level delivery and notice timer stay valid, and nothing is announced, played or rescheduled.
  if (newState.kind() == Kind::listening && state_ && state_->kind() == Kind::listening &&
      presentation_) {
    // Refresh: only the words on the card change; every timer carries on.
    state_ = newState;
    const std::string listening(FeedbackStateText::listening);
    FeedbackPresentation refreshed(listening, elapsedText(newState), presentation_->level,
                                   listening);
    refreshed.notice = presentation_->notice;
    presentation_ = refreshed;
    window_->update(*presentation_);
    return;
  }

  // Taken before state_ is replaced, for the announcement and sound decisions below.
  const auto previous = state_;
  cancelNoticeDismissal();
  // Bumped before cancelling, so a dismissal already queued sees a mismatch and cannot hide the
  // new state.
  ++generation_;
  if (dismissal_) dismissal_->cancel();
  dismissal_.reset();
  // Drops a level pending from the earlier listening so it cannot land on the new card.
  cancelPendingLevelDelivery();

  state_ = newState;
  // The new presentation carries no notice; the notice timer was cancelled above so it cannot act
  // on this card.
  presentation_ = presentationFor(newState, 0);
  // Cleared so the first level in the new state reaches the window at once.
  lastLevelDeliveryTime_.reset();
  window_->show(*presentation_, position_, animated());

  // Announced only when the line changes: the first show always speaks, while a repeated
  // processing stays silent.
  if (!previous || text(*previous) != text(newState)) announcer_->announce(text(newState));
  playSound(newState, previous);
  scheduleDismissal(newState, generation_);
}

void DictationFeedbackController::showBusy() {
  const std::string notice = kBusyNotice;
  // Repeating the busy notice while it is shown is not announced again, though its 2 s timer
  // restarts.
  const bool isNew = !(presentation_ && presentation_->notice == notice);

  cancelNoticeDismissal();
  // Captured after cancelNoticeDismissal bumped the counter, so only this timer matches.
  const auto noticeGeneration = noticeGeneration_;

  FeedbackPresentation shown =
      presentation_ ? *presentation_
                    : FeedbackPresentation(kNoticeOnlyText, std::nullopt, 0, kNoticeOnlyText);
  shown.notice = notice;
  presentation_ = shown;

  // With no dictation state, whether nothing is up or only an earlier notice card, the window is
  // shown; otherwise the card is updated in place.
  if (!state_) {
    window_->show(*presentation_, position_, animated());
  } else {
    window_->update(*presentation_);
  }
  if (isNew) announcer_->announce(notice);

  std::weak_ptr<DictationFeedbackController> weakSelf = weak_from_this();
  noticeDismissal_ = scheduler_->schedule(kNoticeDuration, [weakSelf, noticeGeneration] {
    if (auto self = weakSelf.lock()) self->endNotice(noticeGeneration);
  });
}

void DictationFeedbackController::endNotice(std::uint64_t noticeGeneration) {
  if (noticeGeneration != noticeGeneration_) return;
  noticeDismissal_.reset();
  // A notice-only card has nothing under it, so the whole overlay goes; otherwise only the notice
  // is removed and the state stays.
  if (!state_ || !presentation_) {
    hide();
    return;
  }
  presentation_->notice.reset();
  window_->update(*presentation_);
}

void DictationFeedbackController::hide() {
  // Bumps all three counters, so no pending dismissal, notice end or level delivery acts after the
  // hide.
  cancelNoticeDismissal();
  ++generation_;
  if (dismissal_) dismissal_->cancel();
  dismissal_.reset();
  cancelPendingLevelDelivery();
  state_.reset();
  presentation_.reset();
  lastLevelDeliveryTime_.reset();
  window_->hide(animated());
}

void DictationFeedbackController::updateLevel(double level) {
  if (!state_ || state_->kind() != Kind::listening || !presentation_) return;
  const double value = normalizedLevel(level);
  const double now = scheduler_->now();

  // Throttle: after a delivery at t=0, a level at t=0.01 is stored and a delivery scheduled 1/30 −
  // 0.01 ≈ 0.023 s later; levels before then only overwrite pendingLevel_, so the latest one is
  // shown.
  if (lastLevelDeliveryTime_) {
    // A clock that reads earlier than the last delivery counts as zero time since it.
    const double sinceLast = std::max(0.0, now - *lastLevelDeliveryTime_);
    if (sinceLast < levelInterval) {
      pendingLevel_ = value;
      if (!levelDelivery_) {
        const auto generation = generation_;
        const auto deliveryGeneration = ++levelDeliveryGeneration_;
        std::weak_ptr<DictationFeedbackController> weakSelf = weak_from_this();
        levelDelivery_ = scheduler_->schedule(
            levelInterval - sinceLast, [weakSelf, generation, deliveryGeneration] {
              if (auto self = weakSelf.lock()) {
                self->deliverPendingLevel(generation, deliveryGeneration);
              }
            });
      }
      return;
    }
  }

  // This level is newer than any pending one, so the pending delivery is dropped and this one is
  // shown now.
  cancelPendingLevelDelivery();
  presentation_->level = value;
  lastLevelDeliveryTime_ = now;
  window_->update(*presentation_);
}

void DictationFeedbackController::deliverPendingLevel(std::uint64_t generation,
                                                      std::uint64_t deliveryGeneration) {
  // Ignored when the state changed since scheduling, or when the delivery was cancelled or
  // superseded.
  if (generation != generation_ || deliveryGeneration != levelDeliveryGeneration_) return;
  levelDelivery_.reset();
  if (state_ && pendingLevel_ && presentation_) {
    presentation_->level = *pendingLevel_;
    pendingLevel_.reset();
    // The next spacing check counts from this delivery.
    lastLevelDeliveryTime_ = scheduler_->now();
    window_->update(*presentation_);
  } else {
    pendingLevel_.reset();
  }
}

void DictationFeedbackController::cancelNoticeDismissal() {
  // Bumped before cancelling, so a callback the cancel cannot stop in time is still rejected.
  ++noticeGeneration_;
  if (noticeDismissal_) noticeDismissal_->cancel();
  noticeDismissal_.reset();
}

void DictationFeedbackController::cancelPendingLevelDelivery() {
  ++levelDeliveryGeneration_;
  if (levelDelivery_) levelDelivery_->cancel();
  levelDelivery_.reset();
  pendingLevel_.reset();
}

void DictationFeedbackController::scheduleDismissal(const State& state, std::uint64_t generation) {
  const auto delay = dismissalDelay(state);
  if (!delay) return;
  std::weak_ptr<DictationFeedbackController> weakSelf = weak_from_this();
  dismissal_ = scheduler_->schedule(*delay, [weakSelf, generation] {
    auto self = weakSelf.lock();
    // Hides only if no show or hide happened since this dismissal was scheduled.
    if (self && self->generation_ == generation) self->hide();
  });
}

void DictationFeedbackController::playSound(const State& state,
                                            const std::optional<State>& previous) {
  if (!soundsEnabled_) return;
  if (auto cue = soundCue(state, previous)) sound_->play(*cue);
}

// Asked on each show and hide, so a change of the reduce-motion setting applies from the next one.
bool DictationFeedbackController::animated() const {
  return !reducedMotion_->isEnabled();
}

double DictationFeedbackController::normalizedLevel(double level) {
  // Non-finite levels become 0 and the rest clamp to 0...1: 1.7 gives 1 and −0.2 gives 0.
  if (!std::isfinite(level)) return 0;
  return std::min(std::max(level, 0.0), 1.0);
}

}  // namespace quorvane
