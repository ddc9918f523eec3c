/*
 * Tests HandsFreeCoordinator, which starts and stops hands-free dictation on a shared
 * DictationWorkCoordinator and arms an Escape watch through the install and remove callbacks of
 * FakeEscapeMonitors. The fixture wires these callbacks in, along with one that records
 * cancellation requests. Each test drives toggle, cancel or sessionDidEnd, then checks the work
 * coordinator's state, the install and remove counts, the order of logged events and
 * monitorGeneration. The generation rises when a watch is armed and again when it is cleared.
 * Handlers kept from an earlier generation, or from a destroyed coordinator, must request nothing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/dictation/DictationWorkCoordinator.h"
#include "app/dictation/HandsFreeCoordinator.h"
#include "tests/app/dictation/DictationTestSupport.h"

namespace quorvane {
namespace {

using Decision = HandsFreeCoordinator::ToggleDecision;
using Cancel = HandsFreeCoordinator::CancelDecision;
using platform::Uuid;
using testing::makeConfiguration;

class HandsFreeCoordinatorTest : public ::testing::Test {
 protected:
  HandsFreeCoordinatorTest() {
    // The cancellation callback logs into the same event list as install and remove, so a test can
    // check that the watch is removed before the owner is asked.
    handsFree = std::make_shared<HandsFreeCoordinator>(
        work, monitors.install(), monitors.remove(), [this](Uuid id) {
          monitors.events().emplace_back("cancellation requested");
          requested.push_back(id);
        });
  }

  // Returns the default Uuid when no id came back, so a failed start shows as a failed expectation
  // instead of a crash.
  Uuid start() {
    const auto decision = handsFree->toggle(makeConfiguration());
    EXPECT_EQ(decision.kind, Decision::Case::start);
    return decision.id.value_or(Uuid());
  }

  std::shared_ptr<DictationWorkCoordinator> work = std::make_shared<DictationWorkCoordinator>();
  testing::FakeEscapeMonitors monitors;
  std::vector<Uuid> requested;
  // Held through shared_ptr so a test can reset it while a handler copy is still alive.
  std::shared_ptr<HandsFreeCoordinator> handsFree;
};

TEST_F(HandsFreeCoordinatorTest, StartThenStopArmsAndClearsOneWatch) {
  const Uuid id = start();
  EXPECT_EQ(work->workIdentifier(), id);
  EXPECT_EQ(work->mode(id), DictationMode::handsFree);
  EXPECT_EQ(monitors.installCalls, 1);
  // One arm gives generation 1; the stop below clears it and gives 2.
  EXPECT_EQ(handsFree->monitorGeneration(), 1);

  EXPECT_EQ(handsFree->toggle(makeConfiguration()), Decision::stop(id));
  EXPECT_EQ(monitors.removeCalls, 1);
  EXPECT_EQ(monitors.liveCount(), 0u);
  EXPECT_EQ(handsFree->monitorGeneration(), 2);
  EXPECT_TRUE(work->isFinalizing());

  // Transcription runs: the stopped dictation is no longer watched and a new one cannot begin.
  EXPECT_EQ(handsFree->toggle(makeConfiguration()), Decision::rejected());
  EXPECT_EQ(monitors.installCalls, 1);
}

TEST_F(HandsFreeCoordinatorTest, EscapeFromAStoppedWatchIsStale) {
  const Uuid id = start();
  // handler(0) is the first installed handler, kept past the stop so it can fire late.
  auto lateEscape = monitors.handler(0);
  handsFree->toggle(makeConfiguration());

  lateEscape();
  EXPECT_TRUE(requested.empty());
  EXPECT_EQ(work->workIdentifier(), id);
}

TEST_F(HandsFreeCoordinatorTest, EscapeRemovesTheWatchBeforeRequestingCancellationOnce) {
  const Uuid id = start();
  auto escape = monitors.handler(0);
  // The first event removes the watch and asks once; the duplicate finds the watch gone and does
  // nothing.
  escape();
  escape();  // a duplicate event from the same watch

  EXPECT_EQ(requested, std::vector<Uuid>{id});
  EXPECT_EQ(monitors.events(),
            (std::vector<std::string>{"install", "remove", "cancellation requested"}));
  EXPECT_EQ(handsFree->monitoredSessionID(), std::nullopt);
}

TEST_F(HandsFreeCoordinatorTest, FailedInstallationUndoesTheStart) {
  monitors.failInstall = true;
  // Generation 2 here means the failed arm still counted once and its undo counted again.
  EXPECT_EQ(handsFree->toggle(makeConfiguration()), Decision::rejected());
  EXPECT_EQ(handsFree->monitorGeneration(), 2);
  EXPECT_EQ(handsFree->monitoredSessionID(), std::nullopt);
  EXPECT_TRUE(work->canCleanup());

  // The handler of the failed watch can never act.
  monitors.handler(0)();
  EXPECT_TRUE(requested.empty());

  // The failure leaves nothing behind: start() expects a normal start afterwards.
  monitors.failInstall = false;
  start();
}

TEST_F(HandsFreeCoordinatorTest, EscapeDuringInstallationCancelsAndDropsTheNewWatch) {
  // Fires the handler before install returns; the start is undone, cancellation is requested once,
  // and no watch stays live.
  monitors.duringInstall = [this] { monitors.handler(0)(); };
  EXPECT_EQ(handsFree->toggle(makeConfiguration()), Decision::rejected());
  EXPECT_EQ(requested.size(), 1u);
  EXPECT_EQ(monitors.liveCount(), 0u);
  EXPECT_EQ(handsFree->monitoredSessionID(), std::nullopt);
}

TEST_F(HandsFreeCoordinatorTest, ToggleIsRejectedWithoutAWatchWhenBusyOrSuspended) {
  // A push-to-talk dictation in progress makes the toggle fail without arming a watch.
  work->begin(makeConfiguration(), DictationMode::pushToTalk);
  EXPECT_EQ(handsFree->toggle(makeConfiguration()), Decision::rejected());
  work->complete(*work->workIdentifier());

  // A suspended coordinator also rejects, and neither case touches the monitors or the generation.
  work->suspend();
  EXPECT_EQ(handsFree->toggle(makeConfiguration()), Decision::rejected());
  EXPECT_EQ(monitors.installCalls, 0);
  EXPECT_EQ(handsFree->monitorGeneration(), 0);
}

TEST_F(HandsFreeCoordinatorTest, CancelAnswersByWhetherTheWatchedDictationIsStillCurrent) {
  EXPECT_EQ(handsFree->cancel(), Cancel::ignored());
  EXPECT_EQ(handsFree->monitorGeneration(), 0);

  const Uuid id = start();
  EXPECT_EQ(handsFree->cancel(), Cancel::cancel(id));
  EXPECT_EQ(monitors.removeCalls, 1);
  EXPECT_TRUE(requested.empty());  // only an Escape asks the owner
  work->complete(id);

  start();
  // Suspending makes the watched dictation stale: cancel answers ignored but still removes its
  // watch (second remove).
  work->suspend();
  EXPECT_EQ(handsFree->cancel(), Cancel::ignored());
  EXPECT_EQ(monitors.removeCalls, 2);
  EXPECT_EQ(monitors.liveCount(), 0u);
}

TEST_F(HandsFreeCoordinatorTest, SessionDidEndClearsOnlyTheWatchedDictation) {
  const Uuid id = start();
  // An id other than the watched one leaves watch and generation as they are.
  handsFree->sessionDidEnd(Uuid::random());
  EXPECT_EQ(monitors.liveCount(), 1u);
  EXPECT_EQ(handsFree->monitorGeneration(), 1);

  handsFree->sessionDidEnd(id);
  EXPECT_EQ(monitors.liveCount(), 0u);
  EXPECT_EQ(handsFree->monitorGeneration(), 2);
}

TEST_F(HandsFreeCoordinatorTest, AWatchLeftOverFromACompletedDictationIsClearedAtTheNextToggle) {
  // Completing the work does not remove the watch; the next toggle does.
  const Uuid first = start();
  work->complete(first);
  EXPECT_EQ(monitors.liveCount(), 1u);

  const Uuid second = start();
  EXPECT_NE(second, first);
  EXPECT_EQ(monitors.removeCalls, 1);
  EXPECT_EQ(monitors.liveCount(), 1u);
  // Generation 3: 1 from the first arm, 2 from clearing the leftover, 3 from the new arm.
  EXPECT_EQ(handsFree->monitorGeneration(), 3);

  monitors.handler(0)();  // Escape from the first watch
  EXPECT_TRUE(requested.empty());
  // Only the second watch's Escape reaches the owner, with the second id.
  monitors.pressEscape();
  EXPECT_EQ(requested, std::vector<Uuid>{second});
}

// The application's watch owns its handler, so removing the watch from inside an Escape
// destroys the handler that is still running: nothing of it may be read afterwards.
TEST(HandsFreeEscapeWatchTest, EscapeSurvivesItsWatchBeingDestroyedWhileItRuns) {
  auto work = std::make_shared<DictationWorkCoordinator>();
  std::weak_ptr<std::function<void()>> installed;
  std::vector<Uuid> requested;
  // A custom install stores the handler inside a shared function and returns that pointer as the
  // token, so the handler lives exactly as long as the coordinator keeps the token.
  auto handsFree = std::make_shared<HandsFreeCoordinator>(
      work,
      [&installed](std::function<void()> handler) -> EscapeMonitorToken {
        auto watch = std::make_shared<std::function<void()>>(std::move(handler));
        installed = watch;
        return watch;
      },
      [](EscapeMonitorToken) {}, [&requested](Uuid id) { requested.push_back(id); });
  const auto started = handsFree->toggle(makeConfiguration());
  ASSERT_EQ(started.kind, Decision::Case::start);

  // A raw pointer stays usable while the handler runs, even though the call itself drops the last
  // owner.
  std::function<void()>* running = installed.lock().get();
  (*running)();
  // Expired means the coordinator released the token during the Escape, destroying the running
  // handler, yet the request still went out.
  EXPECT_TRUE(installed.expired());
  EXPECT_EQ(requested, std::vector<Uuid>{*started.id});
}

TEST_F(HandsFreeCoordinatorTest, EscapeHandlerDoesNothingOnceTheCoordinatorIsGone) {
  start();
  auto escape = monitors.handler(0);
  // After the coordinator is gone, a surviving handler copy must request nothing.
  handsFree.reset();
  escape();
  EXPECT_TRUE(requested.empty());
}

}  // namespace
}  // namespace quorvane
