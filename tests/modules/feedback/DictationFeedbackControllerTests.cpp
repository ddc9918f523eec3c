/*
 * Drives DictationFeedbackController through fakes: a virtual clock and scheduler, a window that
 * records its show, update and hide calls, and recorders for sound cues and announcements. Tests
 * call show, showBusy, updateLevel and hide, then advance virtual time so that dismissal, notice
 * and level-throttle timers fire. They then check the window calls, cues and announcements that
 * came out. Together they pin the per-state dismissal delays, the once-per-1/30-second level
 * throttle, the two-second busy notice, elapsed-time formatting and position parsing.
 */
#include "modules/feedback/DictationFeedbackController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "modules/feedback/FeedbackOverlayContent.h"
#include "modules/feedback/testing/FakeFeedbackWindow.h"
#include "tests/modules/feedback/FeedbackTestSupport.h"

namespace quorvane {
namespace {

using testing::FakeFeedbackWindow;
using State = DictationFeedbackController::State;
using Kind = FakeFeedbackWindow::Kind;

class ControllerFixture : public ::testing::Test {
 protected:
  // Always uses the raised position; the fakes are shared with the fixture so tests can inspect
  // what the controller sent.
  std::shared_ptr<DictationFeedbackController> make(bool soundsEnabled = true) {
    return DictationFeedbackController::create(DictationFeedbackController::Position::raised,
                                               soundsEnabled, reducedMotion, time.scheduler, window,
                                               sound, announcer);
  }

  testing::VirtualFeedbackTime time;
  std::shared_ptr<testing::SettableReducedMotion> reducedMotion =
      std::make_shared<testing::SettableReducedMotion>();
  std::shared_ptr<FakeFeedbackWindow> window = std::make_shared<FakeFeedbackWindow>();
  std::shared_ptr<testing::RecordingSoundPlayer> sound =
      std::make_shared<testing::RecordingSoundPlayer>();
  std::shared_ptr<testing::RecordingAnnouncer> announcer =
      std::make_shared<testing::RecordingAnnouncer>();
  // Built with sounds on; tests that need them off replace it through make(false).
  std::shared_ptr<DictationFeedbackController> controller = make();
};

TEST_F(ControllerFixture, ListeningFromHiddenShowsAnnouncesAndStartsWithoutDismissal) {
  // The calls are cleared on each pass, so the hide then the show from hidden are the only two
  // recorded; animated follows reduced motion.
  for (bool reduce : {false, true}) {
    SCOPED_TRACE(reduce);
    window->calls.clear();
    reducedMotion->enabled = reduce;
    controller->hide();
    controller->show(State::listening(0));

    ASSERT_EQ(window->calls.size(), 2u);
    const auto& shown = window->calls[1];
    EXPECT_EQ(shown.kind, Kind::show);
    EXPECT_EQ(shown.position, DictationFeedbackController::Position::raised);
    EXPECT_EQ(shown.animated, !reduce);
    FeedbackPresentation expected("Listening", "00:00", 0, "Listening");
    EXPECT_EQ(shown.presentation, expected);
    EXPECT_EQ(controller->presentation(), expected);
  }
  EXPECT_EQ(announcer->texts, (std::vector<std::string>{"Listening", "Listening"}));
  EXPECT_EQ(sound->cues, (std::vector{FeedbackSoundCue::start, FeedbackSoundCue::start}));
  // No timer is scheduled: listening has no automatic dismissal.
  EXPECT_TRUE(time.scheduler->delays.empty());
  time.advance(60);
  EXPECT_EQ(window->count(Kind::hide), 1u);  // only the explicit one
}

// The first level, 0.4, is delivered at once. The level 0.6, arriving 10 ms later, falls within
// the 1/30-second frame, so it waits.
TEST_F(ControllerFixture, ListeningRefreshChangesOnlyTheWords) {
  controller->show(State::listening(0));
  controller->updateLevel(0.4);
  time.advance(0.01);
  controller->updateLevel(0.6);  // held back: a delivery is now pending
  const auto announced = announcer->texts.size();
  const auto scheduled = time.scheduler->delays.size();

  // A listening refresh sends an update with the new elapsed text and the level already delivered.
  // It adds no announcement, cue, timer or show.
  controller->show(State::listening(5));
  ASSERT_EQ(window->calls.back().kind, Kind::update);
  EXPECT_EQ(window->calls.back().presentation->elapsedText, "00:05");
  EXPECT_EQ(window->calls.back().presentation->level, 0.4);
  EXPECT_EQ(announcer->texts.size(), announced);
  EXPECT_EQ(sound->cues.size(), 1u);
  EXPECT_EQ(time.scheduler->delays.size(), scheduled);
  EXPECT_EQ(window->count(Kind::show), 1u);

  // The pending level delivery carried on through the refresh.
  time.advance(0.05);
  EXPECT_EQ(window->lastPresentation()->level, 0.6);
  EXPECT_EQ(window->lastPresentation()->elapsedText, "00:05");
}

// Moving to processing shows a new card at level 0 without the notice and plays the stop cue. It
// also drops both the pending level and the two-second notice end, so nothing fires over 3 s.
TEST_F(ControllerFixture, ProcessingWhileListeningResetsLevelNoticeAndPendingDelivery) {
  controller->show(State::listening(0));
  controller->updateLevel(0.5);
  controller->showBusy();
  time.advance(0.01);
  controller->updateLevel(0.9);  // pending
  controller->show(State::processing());

  const auto shown = window->calls.back();
  EXPECT_EQ(shown.kind, Kind::show);
  EXPECT_EQ(shown.presentation, FeedbackPresentation("Processing", std::nullopt, 0, "Processing"));
  EXPECT_EQ(announcer->texts.back(), "Processing");
  EXPECT_EQ(sound->cues, (std::vector{FeedbackSoundCue::start, FeedbackSoundCue::stop}));

  const auto calls = window->calls.size();
  time.advance(3);  // neither the level nor the end of the notice arrives
  EXPECT_EQ(window->calls.size(), calls);
  EXPECT_EQ(controller->state(), State::processing());
}

// Inserted and cancelled dismiss after 1.5 s, copied and failed after 4 s. One millisecond early
// nothing happens; at the exact delay the window hides and both state and presentation clear.
TEST_F(ControllerFixture, OutcomesDismissThemselvesAfterTheirDelay) {
  const struct {
    State state;
    double delay;
  } cases[] = {{State::inserted(), 1.5},
               {State::cancelled(), 1.5},
               {State::copied(), 4.0},
               {State::failed(), 4.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay);
    controller->show(c.state);
    const auto hides = window->count(Kind::hide);
    time.advance(c.delay - 0.001);
    EXPECT_EQ(window->count(Kind::hide), hides);
    EXPECT_TRUE(controller->state().has_value());
    time.advance(0.001);
    EXPECT_EQ(window->count(Kind::hide), hides + 1);
    EXPECT_FALSE(controller->state().has_value());
    EXPECT_FALSE(controller->presentation().has_value());
  }
}

TEST_F(ControllerFixture, ListeningAndProcessingStayUp) {
  controller->show(State::listening(0));
  controller->show(State::processing());
  time.advance(600);
  EXPECT_EQ(window->count(Kind::hide), 0u);
}

// The listening, processing and waitingForModel cards count as active; the outcome cards do not.
TEST_F(ControllerFixture, CardRecognisesExactlyTheListeningAndProcessingStates) {
  const struct {
    State state;
    bool active;
  } cases[] = {
      {State::listening(3), true}, {State::processing(), true}, {State::waitingForModel(), true},
      {State::inserted(), false},  {State::copied(), false},    {State::cancelled(), false},
      {State::failed(), false},
  };
  for (const auto& c : cases) {
    controller->show(c.state);
    const auto presentation = window->lastPresentation();
    ASSERT_TRUE(presentation.has_value());
    SCOPED_TRACE(presentation->text);
    EXPECT_EQ(FeedbackOverlayTimeline::isActive(*presentation), c.active);
    // Only the cards of an ended recording hold their waveform at a fixed middling level.
    EXPECT_EQ(FeedbackOverlayContent(*presentation, 0).waveformLevel() == 0.025,
              c.state.kind() == State::Kind::processing ||
                  c.state.kind() == State::Kind::waitingForModel);
  }
}

// The inserted card's 1.5 s dismissal fires during the listening state and hides nothing.
TEST_F(ControllerFixture, StaleDismissalDoesNotHideANewerState) {
  controller->show(State::inserted());
  time.advance(1.0);
  controller->show(State::listening(0));
  time.advance(10);
  EXPECT_EQ(window->count(Kind::hide), 0u);
  EXPECT_EQ(controller->state(), State::listening(0));
}

// Showing the same state again plays its cue and shows again, but the unchanged text is not
// announced again. Dismissal restarts from the second show: hidden at 7 s, not at 4 s.
TEST_F(ControllerFixture, SameStateAgainPresentsAndPlaysAgainButAnnouncesOnce) {
  controller->show(State::failed());
  time.advance(3);
  controller->show(State::failed());
  EXPECT_EQ(sound->cues, (std::vector{FeedbackSoundCue::failure, FeedbackSoundCue::failure}));
  EXPECT_EQ(announcer->texts, std::vector<std::string>{"Failed"});
  EXPECT_EQ(window->count(Kind::show), 2u);
  time.advance(3.9);
  EXPECT_EQ(window->count(Kind::hide), 0u);
  time.advance(0.1);
  EXPECT_EQ(window->count(Kind::hide), 1u);
}

// Each case starts hidden, shows the previous state, then clears the cues, so only the last
// transition's cue is counted.
TEST_F(ControllerFixture, CuePerTransition) {
  const struct {
    std::optional<State> previous;
    State next;
    std::optional<FeedbackSoundCue> cue;
  } cases[] = {
      {std::nullopt, State::listening(0), FeedbackSoundCue::start},
      {State::processing(), State::listening(0), FeedbackSoundCue::start},
      {State::failed(), State::listening(0), FeedbackSoundCue::start},
      {State::listening(0), State::listening(1), std::nullopt},
      {std::nullopt, State::processing(), FeedbackSoundCue::stop},
      {State::listening(3), State::waitingForModel(), FeedbackSoundCue::stop},
      // The end of the recording already sounded when its processing changes words.
      {State::processing(), State::waitingForModel(), std::nullopt},
      {State::waitingForModel(), State::processing(), std::nullopt},
      {State::listening(3), State::cancelled(), FeedbackSoundCue::stop},
      {State::processing(), State::inserted(), FeedbackSoundCue::success},
      {State::processing(), State::copied(), FeedbackSoundCue::success},
      {State::processing(), State::failed(), FeedbackSoundCue::failure},
  };
  // At most one cue may sound per transition.
  for (const auto& c : cases) {
    controller->hide();
    if (c.previous) controller->show(*c.previous);
    sound->cues.clear();
    controller->show(c.next);
    EXPECT_EQ(sound->cues.empty() ? std::nullopt : std::optional(sound->cues.back()), c.cue);
    EXPECT_LE(sound->cues.size(), 1u);
  }
}

TEST_F(ControllerFixture, SoundsDisabledPlaysNothingButStillAnnounces) {
  controller = make(false);
  controller->show(State::listening(0));
  controller->show(State::processing());
  controller->show(State::inserted());
  controller->show(State::failed());
  EXPECT_TRUE(sound->cues.empty());
  EXPECT_EQ(announcer->texts,
            (std::vector<std::string>{"Listening", "Processing", "Inserted", "Failed"}));
}

// An announcement is made only when the text changes; a hide resets this, so processing after a
// hide is announced again.
TEST_F(ControllerFixture, AnnouncesOncePerTextChange) {
  controller->show(State::listening(0));
  controller->show(State::listening(1));
  controller->show(State::listening(2));
  controller->show(State::processing());
  controller->show(State::processing());
  controller->hide();
  controller->show(State::processing());
  EXPECT_EQ(announcer->texts, (std::vector<std::string>{"Listening", "Processing", "Processing"}));
}

// Levels are dropped while hidden, during processing and while only the notice shows. No short
// throttle timer is scheduled; the only one is the two-second notice end.
TEST_F(ControllerFixture, LevelsOutsideListeningAreDropped) {
  controller->updateLevel(0.5);  // hidden
  controller->show(State::processing());
  controller->updateLevel(0.5);
  controller->showBusy();
  controller->hide();
  controller->showBusy();  // notice only
  controller->updateLevel(0.5);
  time.advance(0.1);
  for (const auto& call : window->calls) {
    if (call.presentation) {
      EXPECT_EQ(call.presentation->level, 0);
    }
  }
  EXPECT_TRUE(std::ranges::none_of(time.scheduler->delays, [](double d) { return d < 0.1; }));
}

TEST_F(ControllerFixture, ThrottleDeliversTheNewestLevelOncePerFrame) {
  controller->show(State::listening(0));
  controller->updateLevel(0.1);  // the first level after a transition goes through at once
  EXPECT_EQ(window->calls.back().presentation->level, 0.1);
  const auto updates = window->count(Kind::update);

  time.advance(0.004);
  controller->updateLevel(0.2);
  time.advance(0.003);
  controller->updateLevel(0.5);
  time.advance(0.003);
  controller->updateLevel(0.7);
  EXPECT_EQ(window->count(Kind::update), updates);
  ASSERT_EQ(time.scheduler->delays.size(), 1u);
  EXPECT_NEAR(time.scheduler->delays[0], 1.0 / 30 - 0.004, 1e-9);

  // This reaches t=1/30 − 0.0005, still short of the frame; one more millisecond passes it and
  // delivers the newest level, 0.7.
  time.advance(1.0 / 30 - 0.010 - 0.0005);
  EXPECT_EQ(window->count(Kind::update), updates);
  time.advance(0.001);
  EXPECT_EQ(window->count(Kind::update), updates + 1);
  EXPECT_EQ(window->calls.back().presentation->level, 0.7);
  time.advance(1);
  EXPECT_EQ(window->count(Kind::update), updates + 1);

  // Long enough after the last delivery, a level goes straight through again.
  controller->updateLevel(0.3);
  EXPECT_EQ(window->count(Kind::update), updates + 2);
  EXPECT_EQ(window->calls.back().presentation->level, 0.3);
}

// Levels are clamped to 0…1, and NaN and both infinities become 0, including positive infinity.
TEST_F(ControllerFixture, LevelsAreClampedAndNonNumbersCountAsZero) {
  const struct {
    double in;
    double shown;
  } cases[] = {{1.7, 1},
               {-0.2, 0},
               {std::nan(""), 0},
               {std::numeric_limits<double>::infinity(), 0},
               {-std::numeric_limits<double>::infinity(), 0},
               {0.42, 0.42}};
  for (const auto& c : cases) {
    controller->hide();  // the next listening restarts the throttle
    controller->show(State::listening(0));
    controller->updateLevel(c.in);
    EXPECT_EQ(window->calls.back().presentation->level, c.shown) << c.in;
  }
}

// Busy while hidden shows a "Dictation" card carrying the notice and announces the notice text,
// with no state and no cue; it hides at exactly 2 s.
TEST_F(ControllerFixture, BusyWhileHiddenShowsTheNoticeAloneAndHidesAfterTwoSeconds) {
  controller->showBusy();
  ASSERT_EQ(window->calls.size(), 1u);
  EXPECT_EQ(window->calls[0].kind, Kind::show);
  auto expected = FeedbackPresentation("Dictation", std::nullopt, 0, "Dictation");
  expected.notice = "Hands-free unavailable";
  EXPECT_EQ(window->calls[0].presentation, expected);
  EXPECT_EQ(announcer->texts, std::vector<std::string>{"Hands-free unavailable"});
  EXPECT_FALSE(controller->state().has_value());
  EXPECT_TRUE(sound->cues.empty());

  time.advance(1.999);
  EXPECT_EQ(window->count(Kind::hide), 0u);
  time.advance(0.001);
  EXPECT_EQ(window->count(Kind::hide), 1u);
  EXPECT_FALSE(controller->presentation().has_value());
}

// The second call at 1.5 s restarts the two seconds, so the hide comes at 3.5 s; the same notice
// is announced only once.
TEST_F(ControllerFixture, BusyTwiceAnnouncesOnceAndLastsFromTheSecondCall) {
  controller->showBusy();
  time.advance(1.5);
  controller->showBusy();
  EXPECT_EQ(announcer->texts.size(), 1u);
  EXPECT_EQ(window->count(Kind::show), 2u);  // still no state: presented again
  time.advance(1.9);
  EXPECT_EQ(window->count(Kind::hide), 0u);
  time.advance(0.1);
  EXPECT_EQ(window->count(Kind::hide), 1u);
}

// The listening refresh at 1 s keeps the notice. When the notice ends at 2 s, an update goes back
// to the plain listening card with the latest elapsed text, and the state stays up.
TEST_F(ControllerFixture, BusyNoticeSurvivesARefreshAndLeavesTheStateUp) {
  controller->show(State::listening(0));
  controller->showBusy();
  EXPECT_EQ(window->calls.back().kind, Kind::update);
  EXPECT_EQ(window->calls.back().presentation->notice, "Hands-free unavailable");
  time.advance(1);
  controller->show(State::listening(1));
  EXPECT_EQ(window->calls.back().presentation->notice, "Hands-free unavailable");
  time.advance(1);
  EXPECT_EQ(window->calls.back().kind, Kind::update);
  EXPECT_EQ(window->calls.back().presentation,
            FeedbackPresentation("Listening", "00:01", 0, "Listening"));
  EXPECT_EQ(window->count(Kind::hide), 0u);
  EXPECT_EQ(controller->state(), State::listening(1));
}

// The inserted card still hides at 1.5 s; the notice's end at 2.5 s finds the window already
// hidden and does nothing.
TEST_F(ControllerFixture, BusyDuringInsertedKeepsTheAutomaticDismissal) {
  controller->show(State::inserted());
  time.advance(0.5);
  controller->showBusy();
  time.advance(1.0);
  EXPECT_EQ(window->count(Kind::hide), 1u);
  time.advance(5);
  EXPECT_EQ(window->count(Kind::hide), 1u);  // the notice's end finds nothing to do
}

// A state change clears the notice and cancels its end timer.
TEST_F(ControllerFixture, TransitionRemovesTheNoticeAtOnce) {
  controller->show(State::listening(0));
  controller->showBusy();
  controller->show(State::processing());
  EXPECT_FALSE(controller->presentation()->notice.has_value());
  const auto calls = window->calls.size();
  time.advance(2.5);
  EXPECT_EQ(window->calls.size(), calls);
}

// Hide goes to the window even when nothing is shown, unanimated under reduced motion, with no
// announcement or cue.
TEST_F(ControllerFixture, HideWhileHiddenStillAsksTheWindow) {
  reducedMotion->enabled = true;
  controller->hide();
  ASSERT_EQ(window->calls.size(), 1u);
  EXPECT_EQ(window->calls[0].kind, Kind::hide);
  EXPECT_FALSE(window->calls[0].animated);
  EXPECT_TRUE(announcer->texts.empty());
  EXPECT_TRUE(sound->cues.empty());
}

// Elapsed time is floored to whole seconds, and minutes are neither capped at 59 nor limited to
// two digits. Negative, NaN and infinite values show 00:00.
TEST_F(ControllerFixture, ElapsedTextIsWholeMinutesAndSeconds) {
  const struct {
    double elapsed;
    const char* text;
  } cases[] = {{0, "00:00"},
               {59.9, "00:59"},
               {61, "01:01"},
               {3600, "60:00"},
               {6000, "100:00"},
               {-3, "00:00"},
               {std::nan(""), "00:00"},
               {std::numeric_limits<double>::infinity(), "00:00"}};
  // Shown first so that each case below is a listening refresh.
  controller->show(State::listening(0));
  for (const auto& c : cases) {
    controller->show(State::listening(c.elapsed));
    EXPECT_EQ(controller->presentation()->elapsedText, c.text) << c.elapsed;
  }
}

// A pending level delivery and the notice end are both scheduled when the controller is released;
// firing them later must not reach the window.
TEST_F(ControllerFixture, DroppedControllerLeavesItsTimersHarmless) {
  controller->show(State::listening(0));
  controller->updateLevel(0.2);
  time.advance(0.01);
  controller->updateLevel(0.3);
  controller->showBusy();
  controller.reset();
  const auto calls = window->calls.size();
  time.advance(10);
  EXPECT_EQ(window->calls.size(), calls);
}

// Only listening states compare their elapsed time; other states compare by kind.
TEST(FeedbackStateTest, EqualityComparesElapsedOnlyForListening) {
  EXPECT_EQ(State::listening(1), State::listening(1));
  EXPECT_NE(State::listening(1), State::listening(2));
  EXPECT_NE(State::listening(0), State::processing());
  EXPECT_EQ(State::failed(), State::failed());
}

// Parsing accepts only the exact raw strings, with case and spaces significant, and rawValue
// round-trips every position.
TEST(FeedbackPositionTest, RawValuesRoundTripAndNothingElseParses) {
  EXPECT_EQ(feedbackPosition("bottom"), FeedbackPosition::bottom);
  EXPECT_EQ(feedbackPosition("raised"), FeedbackPosition::raised);
  EXPECT_EQ(feedbackPosition("high"), FeedbackPosition::high);
  for (const char* text : {"top", "", "Bottom", "high "}) {
    EXPECT_FALSE(feedbackPosition(text).has_value()) << text;
  }
  for (auto position : kAllFeedbackPositions) {
    EXPECT_EQ(feedbackPosition(rawValue(position)), position);
  }
}

}  // namespace
}  // namespace quorvane
