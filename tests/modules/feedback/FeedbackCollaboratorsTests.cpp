/*
 * Tests the feedback module's collaborators: TaskFeedbackScheduler running on VirtualFeedbackTime,
 * the fixed reduced-motion provider, the sound adapter that turns cues into named system sounds
 * and reports failures, and the logger-based failure reporter. Scheduler tests advance the manual
 * executor's virtual clock and count how many times the scheduled action ran. Sound tests give the
 * fake resolver an outcome per name, then check which names it played and which names the
 * recording reporter received.
 */
#include <gtest/gtest.h>

#include "modules/feedback/FeedbackReducedMotionProviding.h"
#include "modules/feedback/SystemFeedbackSoundAdapter.h"
#include "modules/feedback/TaskFeedbackScheduler.h"
#include "platform/foundation/Logger.h"
#include "tests/modules/feedback/FeedbackTestSupport.h"

namespace quorvane {
namespace {

class SchedulerFixture : public ::testing::Test {
 protected:
  testing::VirtualFeedbackTime time;
  // Every action scheduled through schedule() increments this, so each test can read how many
  // times the action fired.
  int runs = 0;
  std::shared_ptr<FeedbackCancellation> schedule(double delay) {
    return time.scheduler->schedule(delay, [this] { ++runs; });
  }
};

TEST_F(SchedulerFixture, NowIsTheMonotonicVirtualUptimeInSeconds) {
  const double start = time.scheduler->now();
  time.advance(2.25);
  EXPECT_DOUBLE_EQ(time.scheduler->now() - start, 2.25);
}

TEST_F(SchedulerFixture, RunsOnceAfterTheDelay) {
  schedule(0.5);
  // 0.499 + 0.001 lands exactly on the 0.5 delay, which shows the action fires at the deadline and
  // not after it.
  time.advance(0.499);
  EXPECT_EQ(runs, 0);
  time.advance(0.001);
  EXPECT_EQ(runs, 1);
  time.advance(5);
  EXPECT_EQ(runs, 1);
}

TEST_F(SchedulerFixture, CancelledBeforeItRunsNeverRuns) {
  auto cancellation = schedule(0.5);
  time.advance(0.2);
  cancellation->cancel();
  time.advance(1);
  EXPECT_EQ(runs, 0);
  cancellation->cancel();  // a second cancel does nothing
  time.advance(1);
  EXPECT_EQ(runs, 0);
}

TEST_F(SchedulerFixture, CancelledBeforeItsFirstTurnNeverRuns) {
  // A zero delay still queues work, and cancelling before the executor drains it must stop the
  // action from running.
  auto cancellation = schedule(0);
  cancellation->cancel();
  time.executor->runUntilIdle();
  EXPECT_EQ(runs, 0);
}

TEST_F(SchedulerFixture, CancelAfterItRanChangesNothing) {
  auto cancellation = schedule(0.1);
  time.advance(0.1);
  cancellation->cancel();
  cancellation->cancel();
  EXPECT_EQ(runs, 1);
}

TEST_F(SchedulerFixture, ZeroAndNegativeDelaysRunAtTheNextTurnNotInsideSchedule) {
  // 1e-12 is a positive delay far below any clock step, and it behaves like zero here.
  for (double delay : {0.0, -3.0, 1e-12}) {
    runs = 0;
    schedule(delay);
    // This is checked straight after schedule(), so the action must never run synchronously inside
    // the call.
    EXPECT_EQ(runs, 0);
    time.executor->runUntilIdle();
    EXPECT_EQ(runs, 1) << delay;
  }
}

TEST_F(SchedulerFixture, DroppedHandleDoesNotStopTheAction) {
  // Releasing the only returned cancellation handle does not cancel the action, which still fires
  // at its deadline.
  schedule(0.3).reset();
  time.advance(0.3);
  EXPECT_EQ(runs, 1);
}

TEST(ReducedMotionTest, FixedProviderAnswersItsValue) {
  EXPECT_TRUE(FixedReducedMotionProvider(true).isEnabled());
  EXPECT_FALSE(FixedReducedMotionProvider(false).isEnabled());
}

class SoundFixture : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeSystemSoundResolver> resolver =
      std::make_shared<testing::FakeSystemSoundResolver>();
  std::shared_ptr<testing::RecordingSoundFailureReporter> reporter =
      std::make_shared<testing::RecordingSoundFailureReporter>();
  SystemFeedbackSoundAdapter adapter{resolver, reporter};
};

TEST_F(SoundFixture, EachCuePlaysItsThemeSound) {
  for (auto cue : {FeedbackSoundCue::start, FeedbackSoundCue::stop, FeedbackSoundCue::success,
                   FeedbackSoundCue::failure}) {
    // Each cue's sound is marked playable under the name systemSoundName gives it, so only the
    // mapping from cue to name is under test.
    resolver->sounds[std::string(systemSoundName(cue))] =
        testing::FakeSystemSoundResolver::Sound::playable;
    adapter.play(cue);
  }
  // The expected names follow the cue order start, stop, success, failure.
  EXPECT_EQ(resolver->played, (std::vector<std::string>{"message-new-instant", "message",
                                                        "complete", "dialog-error"}));
  EXPECT_TRUE(reporter->names.empty());
}

TEST_F(SoundFixture, MissingOrFailingSoundIsReportedOncePerName) {
  // "message-new-instant" is left out of the map, so start hits the missing case while stop hits
  // the failing one.
  resolver->sounds["message"] = testing::FakeSystemSoundResolver::Sound::failing;
  adapter.play(FeedbackSoundCue::start);  // missing
  adapter.play(FeedbackSoundCue::start);
  adapter.play(FeedbackSoundCue::stop);  // will not play
  adapter.play(FeedbackSoundCue::stop);
  // Each name appears once even though each cue was played twice.
  EXPECT_EQ(reporter->names, (std::vector<std::string>{"message-new-instant", "message"}));

  // Playing once and failing again later is not reported again.
  resolver->sounds["message-new-instant"] = testing::FakeSystemSoundResolver::Sound::playable;
  adapter.play(FeedbackSoundCue::start);
  // Erasing the entry makes the name missing again after a successful play.
  resolver->sounds.erase("message-new-instant");
  adapter.play(FeedbackSoundCue::start);
  EXPECT_EQ(reporter->names.size(), 2u);
}

TEST(SoundFailureReporterTest, LogsOneErrorLineUnderTheFeedbackCategory) {
  platform::ScopedLogCapture capture;
  LoggerSoundFailureReporter().reportUnavailableSound("complete");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  // The record holds the subsystem, the "feedback" category, the error level and the fixed message
  // prefix followed by the sound name.
  EXPECT_EQ(records[0],
            (platform::LogRecord{"com.velloran.Quorvane", "feedback", platform::LogLevel::error,
                                 "Named system sound unavailable or failed to play: "
                                 "complete"}));
}

}  // namespace
}  // namespace quorvane
