/*
 * Tests DictationActionRouter against a real DictationWorkCoordinator and fake Escape monitors.
 * The fixture records each feedback signal and each capture-cancel request, and the cancel
 * callback also writes into the monitors' event list, so a test can check the cancel's order
 * against watch installation and removal. The tests cover push-to-talk holds, the hands-free
 * toggle, discard, a capture ending by itself, failures, Escape and menu cancel, suspend, shortcut
 * registration and calls that arrive after the router is gone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/dictation/DictationActionRouter.h"
#include "app/dictation/DictationWorkCoordinator.h"
#include "platform/foundation/Logger.h"
#include "tests/app/dictation/DictationTestSupport.h"

namespace quorvane {
namespace {

using Feedback = DictationActionRouter::Feedback;
using Decision = HandsFreeCoordinator::ToggleDecision;
using platform::Uuid;
using testing::makeConfiguration;
using enum DictationActionRouter::Feedback;

class DictationActionRouterTest : public ::testing::Test {
 protected:
  DictationActionRouterTest() {
    // The router gets the work coordinator, the monitors' install and remove functions, a feedback
    // sink and a capture-cancel sink; the last two close over `this`.
    router = std::make_shared<DictationActionRouter>(
        work, monitors.install(), monitors.remove(),
        [this](Feedback feedback) { sent.push_back(feedback); },
        [this](Uuid id) {
          monitors.events().push_back("cancel capture");
          cancelledCaptures.push_back(id);
        });
  }

  Uuid startHandsFree() {
    // With the flag false and nothing running, toggling starts a hands-free dictation; a missing
    // id yields a default Uuid, so later checks fail instead of crashing.
    const auto decision = router->toggle(makeConfiguration(), false);
    EXPECT_EQ(decision.kind, Decision::Case::start);
    return decision.id.value_or(Uuid());
  }

  std::shared_ptr<DictationWorkCoordinator> work = std::make_shared<DictationWorkCoordinator>();
  testing::FakeEscapeMonitors monitors;
  std::vector<Feedback> sent;
  std::vector<Uuid> cancelledCaptures;
  // Declared last, the router is released before the vectors and monitors its callbacks reach
  // through `this`.
  std::shared_ptr<DictationActionRouter> router;
};

TEST_F(DictationActionRouterTest, PushToTalkPressAndReleaseSendOneSignalEach) {
  const auto pressed = router->pressPushToTalk(makeConfiguration(), false);
  ASSERT_TRUE(pressed);
  // The release returns the id the press gave and sends processing; a second release finds no
  // hold, returns nothing and sends nothing.
  EXPECT_EQ(router->releasePushToTalk(), pressed);
  EXPECT_EQ(router->releasePushToTalk(), std::nullopt);
  EXPECT_EQ(sent, (std::vector<Feedback>{listening, processing}));
  EXPECT_EQ(work->mode(*pressed), DictationMode::pushToTalk);
}

TEST_F(DictationActionRouterTest, RefusedPressesAndReleasesSendNothing) {
  EXPECT_EQ(router->pressPushToTalk(makeConfiguration(), true), std::nullopt);
  EXPECT_TRUE(work->canCleanup());
  EXPECT_EQ(router->releasePushToTalk(), std::nullopt);
  EXPECT_TRUE(sent.empty());

  startHandsFree();
  sent.clear();
  // While a hands-free dictation is current, a push-to-talk press is refused without a signal.
  EXPECT_EQ(router->pressPushToTalk(makeConfiguration(), false), std::nullopt);
  EXPECT_EQ(router->releasePushToTalk(), std::nullopt);  // a release never ends hands-free
  EXPECT_TRUE(sent.empty());
}

TEST_F(DictationActionRouterTest, DiscardReleasesOnlyAPushToTalkCaptureWithoutASignal) {
  EXPECT_EQ(router->discardPushToTalk(), std::nullopt);

  const auto pressed = router->pressPushToTalk(makeConfiguration(), false);
  ASSERT_TRUE(pressed);
  // A discard returns the held id and frees the coordinator, yet sends no feedback and calls no
  // cancel sink.
  EXPECT_EQ(router->discardPushToTalk(), pressed);
  EXPECT_FALSE(work->isBusy());
  EXPECT_EQ(router->releasePushToTalk(), std::nullopt) << "the release that follows is stale";
  EXPECT_TRUE(cancelledCaptures.empty()) << "the caller discards the capture itself";

  // A capture that has ended is being transcribed, and hands-free is no push-to-talk hold.
  const auto released = router->pressPushToTalk(makeConfiguration(), false);
  router->releasePushToTalk();
  EXPECT_EQ(router->discardPushToTalk(), std::nullopt);
  EXPECT_TRUE(work->isCurrent(*released));
  // The finished push-to-talk dictation must complete before hands-free can start.
  work->complete(*released);
  const Uuid handsFree = startHandsFree();
  EXPECT_EQ(router->discardPushToTalk(), std::nullopt);
  EXPECT_TRUE(work->isCurrent(handsFree));
  // The first and second presses each sent listening, the release sent processing and the
  // hands-free start sent listening; no discard added a signal.
  EXPECT_EQ(sent, (std::vector<Feedback>{listening, listening, processing, listening}));
}

TEST_F(DictationActionRouterTest, ToggleAlwaysSendsOneSignal) {
  const Uuid id = startHandsFree();
  // A rejected toggle sends busy and leaves the running dictation current.
  EXPECT_EQ(router->toggle(makeConfiguration(), true), Decision::rejected());
  EXPECT_TRUE(work->isCurrent(id));
  EXPECT_EQ(router->toggle(makeConfiguration(), false), Decision::stop(id));
  // The stopped dictation is still being processed, so a new toggle is refused and sends busy
  // again.
  EXPECT_EQ(router->toggle(makeConfiguration(), false), Decision::rejected());
  EXPECT_EQ(sent, (std::vector<Feedback>{listening, busy, processing, busy}));
}

TEST_F(DictationActionRouterTest, CaptureEndedFinishesOnlyACaptureStillRunning) {
  EXPECT_EQ(router->captureEnded(), std::nullopt);

  const auto pushed = router->pressPushToTalk(makeConfiguration(), false);
  // The first captureEnded finishes the hold and sends processing; later calls and the release
  // find nothing left to finish.
  EXPECT_EQ(router->captureEnded(), pushed);
  EXPECT_EQ(router->captureEnded(), std::nullopt);
  EXPECT_EQ(router->releasePushToTalk(), std::nullopt);
  EXPECT_EQ(sent, (std::vector<Feedback>{listening, processing}));
  work->complete(*pushed);

  // A hands-free recording that stopped by itself: the Escape watch goes with it.
  const Uuid id = startHandsFree();
  EXPECT_EQ(router->captureEnded(), id);
  EXPECT_EQ(monitors.liveCount(), 0u);
  // The handler of the removed Escape watch is called by hand to show it no longer cancels
  // anything.
  monitors.handler(0)();
  EXPECT_TRUE(cancelledCaptures.empty());
}

TEST_F(DictationActionRouterTest, FailedEndsOnlyTheCurrentDictation) {
  const Uuid id = startHandsFree();
  // An id that is not the current dictation is ignored: the dictation and its watch stay.
  router->failed(Uuid::random());
  EXPECT_TRUE(work->isCurrent(id));
  EXPECT_EQ(monitors.liveCount(), 1u);

  router->failed(id);
  EXPECT_TRUE(work->canCleanup());
  EXPECT_EQ(monitors.liveCount(), 0u);
  EXPECT_TRUE(cancelledCaptures.empty());
  EXPECT_EQ(sent, (std::vector<Feedback>{listening, failed}));
}

TEST_F(DictationActionRouterTest, EscapeCancelsTheHandsFreeDictationAfterRemovingItsWatch) {
  const Uuid id = startHandsFree();
  // The watch is removed before the capture is cancelled, as the event order shows.
  monitors.pressEscape();
  EXPECT_EQ(cancelledCaptures, std::vector<Uuid>{id});
  EXPECT_EQ(monitors.events(), (std::vector<std::string>{"install", "remove", "cancel capture"}));
  EXPECT_TRUE(work->canCleanup());
  EXPECT_EQ(sent, (std::vector<Feedback>{listening, cancelled}));
}

TEST_F(DictationActionRouterTest, EscapeAfterStopIsStale) {
  const Uuid id = startHandsFree();
  // The Escape handler is kept from before the stop, as if the key press arrived late.
  auto lateEscape = monitors.handler(0);
  router->toggle(makeConfiguration(), false);
  lateEscape();
  EXPECT_TRUE(cancelledCaptures.empty());
  EXPECT_EQ(work->workIdentifier(), id);
  EXPECT_EQ(sent, (std::vector<Feedback>{listening, processing}));
}

TEST_F(DictationActionRouterTest, FailedWatchInstallationShowsBusyAndLeavesNothingHeld) {
  monitors.failInstall = true;
  // When the watch cannot be installed, the toggle is refused with busy and nothing is left held.
  EXPECT_EQ(router->toggle(makeConfiguration(), false), Decision::rejected());
  EXPECT_TRUE(work->canCleanup());
  EXPECT_EQ(sent, std::vector<Feedback>{busy});
}

TEST_F(DictationActionRouterTest, MenuCancelCancelsOnlyAWatchedHandsFreeDictation) {
  // With no dictation, and then during a push-to-talk hold, the menu cancel does nothing and sends
  // nothing.
  router->cancelHandsFree();
  const auto pushed = router->pressPushToTalk(makeConfiguration(), false);
  router->cancelHandsFree();
  EXPECT_TRUE(work->isCurrent(*pushed));
  EXPECT_TRUE(cancelledCaptures.empty());
  EXPECT_EQ(sent, std::vector<Feedback>{listening});
  work->complete(*pushed);
  sent.clear();

  const Uuid id = startHandsFree();
  router->cancelHandsFree();
  EXPECT_EQ(cancelledCaptures, std::vector<Uuid>{id});
  EXPECT_TRUE(work->canCleanup());
  EXPECT_EQ(sent, (std::vector<Feedback>{listening, cancelled}));
}

TEST_F(DictationActionRouterTest, SuspendSendsCancelledOnlyForACurrentDictation) {
  router->suspend();
  EXPECT_TRUE(sent.empty());
  // Each suspend is followed by work->resume() before a new dictation is started.
  work->resume();

  startHandsFree();
  router->suspend();
  EXPECT_EQ(sent, (std::vector<Feedback>{listening, cancelled}));
  EXPECT_EQ(monitors.liveCount(), 0u);
  EXPECT_FALSE(work->isBusy());
  EXPECT_TRUE(cancelledCaptures.empty());  // the caller stops the recorder
  work->resume();
  sent.clear();

  // Suspended while finalizing, suspended again: already invalid, nothing more to say.
  const auto pushed = router->pressPushToTalk(makeConfiguration(), false);
  router->releasePushToTalk();
  router->suspend();
  router->suspend();
  // The second suspend finds the dictation already invalid and sends no further cancelled; the
  // coordinator still names the finalizing id.
  EXPECT_EQ(sent, (std::vector<Feedback>{listening, processing, cancelled}));
  EXPECT_EQ(work->workIdentifier(), pushed);
}

TEST_F(DictationActionRouterTest, RegistrationFailureIsLoggedAndKeptUntilASuccess) {
  platform::ScopedLogCapture log;
  EXPECT_FALSE(router->registerHandsFreeShortcut(
      [] { throw std::runtime_error("The shortcut is already in use."); }));
  EXPECT_EQ(router->shortcutFailure(),
            "Control + Alt + Space unavailable. Disable hands-free shortcut in Settings or "
            "resolve the conflicting shortcut.");
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "[app] hands-free shortcut registration failed: The shortcut is "
                                "already in use."});

  // A later successful registration clears the stored failure.
  EXPECT_TRUE(router->registerHandsFreeShortcut([] {}));
  EXPECT_EQ(router->shortcutFailure(), std::nullopt);
}

TEST_F(DictationActionRouterTest, EscapeDoesNothingOnceTheRouterIsGone) {
  startHandsFree();
  auto escape = monitors.handler(0);
  router.reset();
  // After the router is released, the Escape handler it installed is called and does not reach the
  // cancel sink.
  escape();
  EXPECT_TRUE(cancelledCaptures.empty());
}

}  // namespace
}  // namespace quorvane
