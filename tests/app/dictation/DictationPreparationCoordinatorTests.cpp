/*
 * Drives DictationPreparationCoordinator against a real work coordinator and action router, with
 * manual main and background queues. This lets each test stop between prepare, the background
 * snapshot fetch and the begin that follows it. The fixture's counting lambdas and flags answer
 * the previewing and can-start checks, the target capture and the state announcements, and a
 * shared fake Escape monitor records which watches are live. The tests fix the order of refusal
 * checks, what release, discard and cancel do before and after the snapshot arrives, and how a
 * failing snapshot still begins with a warning. They also cover how the menu's captured target is
 * kept, used or dropped, and when settings may be applied.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/dictation/DictationActionRouter.h"
#include "app/dictation/DictationPreparationCoordinator.h"
#include "app/dictation/DictationWorkCoordinator.h"
#include "modules/dictionary/DictionaryStore.h"
#include "modules/snippets/SnippetStore.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/ManualExecutor.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/WorkerQueues.h"
#include "tests/app/dictation/DictationTestSupport.h"

namespace quorvane {
namespace {

using Feedback = DictationActionRouter::Feedback;
using Snapshot = PersonalizationCoordinator::Snapshot;
using platform::Uuid;
using testing::makeConfiguration;
using testing::makeTarget;
using enum DictationMode;
using enum DictationActionRouter::Feedback;

// Hands the given snapshot back through a background hop, so the preparation only sees it after
// the background queue and then the main executor have run.
platform::Task<Snapshot> snapshotOffMain(Snapshot snapshot) {
  // Named before the await: g++ 12 mangles a capturing lambda written inside a co_await operand.
  auto fetch = [snapshot] { return snapshot; };
  auto fetched = co_await platform::onBackground(std::move(fetch));
  co_return fetched;
}

// Same hop, but the background work throws, so a test can see how the preparation copes with a
// failed snapshot source.
platform::Task<Snapshot> failingSnapshot() {
  auto fetch = []() -> Snapshot { throw std::runtime_error("dictionary folder vanished"); };
  auto fetched = co_await platform::onBackground(std::move(fetch));
  co_return fetched;
}

// Dictionary-only form of the hop above, used as the dictionary source for
// PersonalizationCoordinator::capture.
platform::Task<DictionaryStore::Snapshot> dictionaryOffMain(DictionaryStore::Snapshot snapshot) {
  auto fetch = [snapshot] { return snapshot; };
  auto fetched = co_await platform::onBackground(std::move(fetch));
  co_return fetched;
}

// Snippet source whose background work throws, making capture take its fallback path.
platform::Task<SnippetStore::Snapshot> unreadableSnippets() {
  auto fetch = []() -> SnippetStore::Snapshot { throw std::runtime_error("snippets unreadable"); };
  auto fetched = co_await platform::onBackground(std::move(fetch));
  co_return fetched;
}

// One dictionary item makes the delivered personalization differ from a default Snapshot, so a
// test can tell that the fetched snapshot really reached the configuration.
Snapshot dictionarySnapshot() {
  Snapshot snapshot;
  snapshot.dictionary = DictionaryStore::Snapshot({DictionaryStore::Item{.preferred = "Quorvane"}});
  return snapshot;
}

// One call of the start callback, kept so tests can compare the identifier, the configuration with
// its personalization, and the captured target.
struct Started {
  Uuid id;
  DictationConfiguration configuration;
  std::optional<TextOutput::Target> target;
};

// Router and preparation both push feedback into the same sent vector, so tests see every signal
// from either in the order it was sent.
class DictationPreparationCoordinatorTest : public ::testing::Test {
 protected:
  DictationPreparationCoordinatorTest() {
    // The router takes its install and remove callbacks from the same fake monitors, so its
    // watches and the preparation's share one event log and one live count.
    router = std::make_shared<DictationActionRouter>(
        work, monitors.install(), monitors.remove(),
        [this](Feedback feedback) { sent.push_back(feedback); }, [](Uuid) {});
    // The default source counts its calls, letting tests see whether a refused or cancelled
    // preparation ever reached the fetch.
    preparation = makeCoordinator([this] {
      ++snapshotCalls;
      return snapshotOffMain(snapshotToGive);
    });
  }

  // The predicates read the fixture's flags at call time and count each call, so a test can flip
  // previewing or canStart mid-preparation and check which checks ran.
  std::shared_ptr<DictationPreparationCoordinator> makeCoordinator(
      DictationPreparationCoordinator::SnapshotSource source) {
    return std::make_shared<DictationPreparationCoordinator>(
        platform::TaskEnvironment{main, background}, work, router, std::move(source),
        [this] {
          ++previewingAsked;
          return previewing;
        },
        [this] {
          ++canStartAsked;
          return canStart;
        },
        monitors.install(), monitors.remove(), [this] { ++stateChanges; },
        [this](Feedback feedback) { sent.push_back(feedback); });
  }

  // Each call of the returned capture counts itself and yields a target with the given application
  // name; comparing captures tells a reused menu capture from a fresh one.
  DictationPreparationCoordinator::CaptureTarget focused(std::string name = "Focused") {
    return [this, name] {
      ++captures;
      return std::optional<TextOutput::Target>(makeTarget(name));
    };
  }

  // The start callback records only what the coordinator actually begins, so started stays empty
  // for refused or abandoned preparations.
  bool prepare(DictationMode mode, bool fromMenu = false) {
    return preparation->prepare(
        mode, makeConfiguration(), fromMenu, focused(),
        [this](Uuid id, DictationConfiguration configuration,
               std::optional<TextOutput::Target> target) {
          started.push_back({id, std::move(configuration), std::move(target)});
        });
  }

  // The task starts, fetches the snapshot off the main thread and comes back.
  void deliverSnapshot() {
    // Order matters: the fetch is queued only once the task has run on main, so running background
    // first would find nothing pending.
    main->runUntilIdle();
    background->runAll();
    main->runUntilIdle();
  }

  // Both queues are manual and run nothing until a test drives them, which is what lets a test act
  // while the snapshot is still out.
  std::shared_ptr<platform::ManualExecutor> main = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<platform::ManualWorkerQueue> background =
      std::make_shared<platform::ManualWorkerQueue>();
  std::shared_ptr<DictationWorkCoordinator> work = std::make_shared<DictationWorkCoordinator>();
  testing::FakeEscapeMonitors monitors;
  std::vector<Feedback> sent;
  std::shared_ptr<DictationActionRouter> router;
  std::shared_ptr<DictationPreparationCoordinator> preparation;

  // The flags and counters below are read through the lambdas above; tests reset or flip them
  // between steps.
  Snapshot snapshotToGive = dictionarySnapshot();
  bool previewing = false;
  bool canStart = true;
  int snapshotCalls = 0;
  int previewingAsked = 0;
  int canStartAsked = 0;
  int stateChanges = 0;
  int captures = 0;
  std::vector<Started> started;
};

TEST_F(DictationPreparationCoordinatorTest, AcceptedPushToTalkBeginsOnceTheSnapshotIsIn) {
  // Acceptance does its synchronous part at once: one capture and one announcement, the mode is
  // set and settings are held back.
  ASSERT_TRUE(prepare(pushToTalk));
  EXPECT_EQ(captures, 1);
  EXPECT_EQ(stateChanges, 1);
  EXPECT_EQ(preparation->mode(), pushToTalk);
  EXPECT_FALSE(preparation->canApplySettings());

  // The first main turn calls the source once and leaves the fetch pending; nothing has begun and
  // work is not busy, so begin waits for the snapshot.
  main->runUntilIdle();
  EXPECT_EQ(snapshotCalls, 1);
  EXPECT_EQ(background->pendingCount(), 1u);
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(work->isBusy());

  background->runAll();
  main->runUntilIdle();
  ASSERT_EQ(started.size(), 1u);
  // The dictation begins under the work coordinator's identifier, and the configuration stored
  // there equals the one handed to the start callback, personalization included.
  EXPECT_EQ(started[0].id, work->workIdentifier());
  EXPECT_EQ(started[0].configuration.personalization(), snapshotToGive);
  EXPECT_EQ(work->configuration(started[0].id), started[0].configuration);
  ASSERT_TRUE(started[0].target);
  EXPECT_EQ(started[0].target->applicationName(), "Focused");
  EXPECT_EQ(sent, std::vector<Feedback>{listening});
  EXPECT_EQ(stateChanges, 2);  // the task's end announces once
  EXPECT_EQ(preparation->mode(), std::nullopt);
  EXPECT_EQ(snapshotCalls, 1);
}

TEST_F(DictationPreparationCoordinatorTest, RefusalsStopAtTheFirstFailedCheckAndCaptureNothing) {
  enum class Why { busy, previewing, cannotStart, alreadyPreparing };
  struct Row {
    Why why;
    DictationMode mode;
    int previewingAsked;
    int canStartAsked;
  };
  // The expected check counts encode the order: busy is decided before previewing is asked,
  // previewing before canStart, and canStart before the already-preparing check. Each refusal
  // stops at its own check.
  const std::vector<Row> rows = {
      {Why::busy, pushToTalk, 0, 0},
      {Why::busy, handsFree, 0, 0},
      {Why::previewing, pushToTalk, 1, 0},
      {Why::previewing, handsFree, 1, 0},
      {Why::cannotStart, pushToTalk, 1, 1},
      {Why::cannotStart, handsFree, 1, 1},
      {Why::alreadyPreparing, pushToTalk, 1, 1},
      {Why::alreadyPreparing, handsFree, 1, 1},
  };
  // Each row rebuilds work, router and preparation so rows share no dictation state; the counters
  // are fixture-wide and are zeroed just before the refused call.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(static_cast<int>(row.why)) + " " + std::string(rawValue(row.mode)));
    work = std::make_shared<DictationWorkCoordinator>();
    router = std::make_shared<DictationActionRouter>(
        work, monitors.install(), monitors.remove(),
        [this](Feedback feedback) { sent.push_back(feedback); }, [](Uuid) {});
    preparation = makeCoordinator([this] { return snapshotOffMain(snapshotToGive); });
    previewing = row.why == Why::previewing;
    canStart = row.why != Why::cannotStart;
    // Busy comes from beginning work directly; alreadyPreparing from a first accepted push-to-talk
    // preparation, whose mode must survive the refused call.
    if (row.why == Why::busy) work->begin(makeConfiguration());
    if (row.why == Why::alreadyPreparing) {
      ASSERT_TRUE(prepare(pushToTalk));
    }
    const auto runningMode = preparation->mode();
    sent.clear();
    captures = previewingAsked = canStartAsked = stateChanges = 0;

    EXPECT_FALSE(prepare(row.mode));
    EXPECT_EQ(captures, 0);
    EXPECT_EQ(previewingAsked, row.previewingAsked);
    EXPECT_EQ(canStartAsked, row.canStartAsked);
    // Every refusal announces one state change, but only a hands-free refusal sends busy; a
    // refused push-to-talk is silent.
    EXPECT_EQ(stateChanges, 1);
    EXPECT_EQ(sent, row.mode == handsFree ? std::vector<Feedback>{busy} : std::vector<Feedback>{});
    EXPECT_EQ(preparation->mode(), runningMode);
    // Draining the queues lets a pending preparation from the alreadyPreparing rows finish before
    // the next row replaces the objects.
    main->runUntilIdle();
    background->runAll();
    main->runUntilIdle();
  }
}

TEST_F(DictationPreparationCoordinatorTest, ASecondPrepareLeavesTheRunningOneAlone) {
  ASSERT_TRUE(prepare(handsFree));
  // The second hands-free request is refused with busy, while the first keeps running and later
  // begins with listening after that busy.
  EXPECT_FALSE(prepare(handsFree));
  EXPECT_EQ(sent, std::vector<Feedback>{busy});
  deliverSnapshot();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(work->mode(started[0].id), handsFree);
  EXPECT_EQ(sent, (std::vector<Feedback>{busy, listening}));
}

TEST_F(DictationPreparationCoordinatorTest, ReleaseBeforeTheSnapshotAbandonsThePreparation) {
  ASSERT_TRUE(prepare(pushToTalk));
  main->runUntilIdle();  // the snapshot is being fetched
  // A release before the snapshot returns gives no identifier, ends the preparation with a second
  // announcement and frees settings at once.
  EXPECT_EQ(preparation->releasePushToTalk(), std::nullopt);
  EXPECT_EQ(stateChanges, 2);
  EXPECT_EQ(preparation->mode(), std::nullopt);
  EXPECT_TRUE(preparation->canApplySettings());

  // The late snapshot is ignored: nothing begins, nothing is sent, no further announcement is made
  // and work stays idle.
  background->runAll();
  main->runUntilIdle();
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(stateChanges, 2);
  EXPECT_FALSE(work->isBusy());
}

TEST_F(DictationPreparationCoordinatorTest, ReleaseAfterTheDictationBeganEndsItsCapture) {
  ASSERT_TRUE(prepare(pushToTalk));
  deliverSnapshot();
  ASSERT_EQ(started.size(), 1u);
  // Once the dictation has begun, release returns its identifier and the router follows listening
  // with processing.
  EXPECT_EQ(preparation->releasePushToTalk(), started[0].id);
  EXPECT_EQ(sent, (std::vector<Feedback>{listening, processing}));
}

TEST_F(DictationPreparationCoordinatorTest, DiscardAbandonsAPushToTalkPreparationOrCapture) {
  // While the snapshot is fetched: nothing begins, and nothing is shown.
  ASSERT_TRUE(prepare(pushToTalk));
  main->runUntilIdle();
  // Discard during the fetch gives no identifier; the later release also returning nothing shows
  // the preparation was already gone.
  EXPECT_EQ(preparation->discardPushToTalk(), std::nullopt);
  deliverSnapshot();
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(preparation->releasePushToTalk(), std::nullopt);

  // Once begun: the dictation is handed back to be discarded, without a further signal.
  ASSERT_TRUE(prepare(pushToTalk));
  deliverSnapshot();
  ASSERT_EQ(started.size(), 1u);
  // Unlike release, discard sends no processing signal, frees settings and leaves nothing for a
  // later release to end.
  EXPECT_EQ(preparation->discardPushToTalk(), started[0].id);
  EXPECT_TRUE(preparation->canApplySettings());
  EXPECT_EQ(preparation->releasePushToTalk(), std::nullopt);
  EXPECT_EQ(sent, (std::vector<Feedback>{listening}));

  // Discard applies only to push-to-talk, so a hands-free preparation keeps running with its mode.
  ASSERT_TRUE(prepare(handsFree));
  EXPECT_EQ(preparation->discardPushToTalk(), std::nullopt);
  EXPECT_EQ(preparation->mode(), handsFree);
}

TEST_F(DictationPreparationCoordinatorTest, ReleaseDoesNotTouchAHandsFreePreparation) {
  ASSERT_TRUE(prepare(handsFree));
  // Release likewise leaves hands-free alone and returns no identifier.
  EXPECT_EQ(preparation->releasePushToTalk(), std::nullopt);
  EXPECT_EQ(preparation->mode(), handsFree);
}

TEST_F(DictationPreparationCoordinatorTest,
       ConditionsThatTurnDuringTheSnapshotEndWithoutADictation) {
  // Each pass turns one start condition after the fetch began: previewing becomes true, or
  // canStart becomes false.
  for (const bool startsPreviewing : {true, false}) {
    SCOPED_TRACE(startsPreviewing ? "previewing" : "cannot start");
    work = std::make_shared<DictationWorkCoordinator>();
    router = std::make_shared<DictationActionRouter>(
        work, monitors.install(), monitors.remove(), [](Feedback) {}, [](Uuid) {});
    preparation = makeCoordinator([this] { return snapshotOffMain(snapshotToGive); });
    previewing = false;
    canStart = true;
    stateChanges = 0;

    ASSERT_TRUE(prepare(handsFree));
    // The flip comes after the first main turn, so the checks in prepare passed and only a
    // re-check once the snapshot is back can see it.
    main->runUntilIdle();
    (startsPreviewing ? previewing : canStart) = startsPreviewing;
    background->runAll();
    main->runUntilIdle();

    // The preparation ends with its second announcement, begins nothing, leaves work cleanable and
    // removes its own Escape watch.
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(stateChanges, 2);
    EXPECT_TRUE(work->canCleanup());
    EXPECT_EQ(monitors.liveCount(), 0u);  // the preparation's watch went with it
  }
}

TEST_F(DictationPreparationCoordinatorTest, EscapeDuringHandsFreePreparationCancelsIt) {
  ASSERT_TRUE(prepare(handsFree));
  // A hands-free preparation installs its Escape watch inside prepare itself, before any main
  // turn.
  EXPECT_EQ(monitors.liveCount(), 1u);
  main->runUntilIdle();

  // Escape cancels it: one cancelled signal, the watch removed and the end announced; the snapshot
  // arriving later starts nothing and announces nothing more.
  monitors.pressEscape();
  EXPECT_EQ(sent, std::vector<Feedback>{cancelled});
  EXPECT_EQ(monitors.liveCount(), 0u);
  EXPECT_EQ(stateChanges, 2);

  background->runAll();
  main->runUntilIdle();
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(stateChanges, 2);
}

TEST_F(DictationPreparationCoordinatorTest, AfterThePreparationEscapeBelongsToTheDictation) {
  ASSERT_TRUE(prepare(handsFree));
  deliverSnapshot();
  ASSERT_EQ(started.size(), 1u);
  // The preparation's watch is gone; the hands-free coordinator watches its own.
  EXPECT_EQ(monitors.installCalls, 2);
  EXPECT_EQ(monitors.liveCount(), 1u);
  monitors.handler(0)();  // a late Escape from the preparation's watch
  // Calling the old handler must leave the running dictation current; only Escape through the live
  // watch can end it.
  EXPECT_TRUE(work->isCurrent(started[0].id));

  // Escape through the dictation's own watch frees the work coordinator and adds cancelled after
  // listening.
  monitors.pressEscape();
  EXPECT_FALSE(work->isBusy());
  EXPECT_EQ(sent, (std::vector<Feedback>{listening, cancelled}));
}

TEST_F(DictationPreparationCoordinatorTest, AFailedEscapeWatchEndsTheHandsFreePreparationBusy) {
  // An install that returns a null token makes hands-free prepare fail at once with busy and two
  // announcements (start and end); the source is never called.
  monitors.failInstall = true;
  EXPECT_FALSE(prepare(handsFree));
  EXPECT_EQ(sent, std::vector<Feedback>{busy});
  EXPECT_EQ(stateChanges, 2);
  EXPECT_EQ(preparation->mode(), std::nullopt);
  main->runUntilIdle();
  EXPECT_EQ(snapshotCalls, 0);
}

TEST_F(DictationPreparationCoordinatorTest, CancelWhileTheEscapeWatchIsInstalledRemovesIt) {
  // duringInstall runs inside the install call, so cancel arrives before the token is handed back;
  // the log shows that the token is still removed afterwards and nothing stays live.
  monitors.duringInstall = [this] { preparation->cancel(); };
  EXPECT_FALSE(prepare(handsFree));
  EXPECT_EQ(sent, std::vector<Feedback>{cancelled});
  EXPECT_EQ(monitors.events(), (std::vector<std::string>{"install", "remove"}));
  EXPECT_EQ(monitors.liveCount(), 0u);
  EXPECT_EQ(preparation->mode(), std::nullopt);
  main->runUntilIdle();
  EXPECT_EQ(snapshotCalls, 0);
}

TEST_F(DictationPreparationCoordinatorTest, CancelWhileTheSnapshotIsFetchedEndsTheTask) {
  ASSERT_TRUE(prepare(handsFree));
  main->runUntilIdle();
  // Cancel during the fetch sends cancelled and announces the end immediately, before the task
  // itself has finished.
  preparation->cancel();
  EXPECT_EQ(sent, std::vector<Feedback>{cancelled});
  EXPECT_EQ(stateChanges, 2);
  main->runUntilIdle();  // the cancelled task resumes early and ends
  background->runAll();
  main->runUntilIdle();
  // Running the orphaned fetch afterwards begins nothing and adds no announcement.
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(stateChanges, 2);
  EXPECT_TRUE(work->canCleanup());
}

TEST_F(DictationPreparationCoordinatorTest, CancelBeforeTheTaskStartsFetchesNoSnapshot) {
  ASSERT_TRUE(prepare(pushToTalk));
  // Cancelling before the first main turn means the task never reaches the source.
  preparation->cancel();
  EXPECT_TRUE(sent.empty());  // a push-to-talk preparation is abandoned silently
  main->runUntilIdle();
  EXPECT_EQ(snapshotCalls, 0);
}

TEST_F(DictationPreparationCoordinatorTest, AFailingSnapshotSourceStillBeginsWithTheWarning) {
  // The plain function serves as the source; its throw only happens when the background work runs.
  preparation = makeCoordinator(failingSnapshot);
  platform::ScopedLogCapture log;
  ASSERT_TRUE(prepare(pushToTalk));
  // The failure does not stop the dictation: it begins with the fallback warning, no dictionary,
  // and exactly one log line starting with the failure prefix.
  deliverSnapshot();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].configuration.personalization().warning,
            std::string(PersonalizationCoordinator::fallbackWarning));
  EXPECT_FALSE(started[0].configuration.personalization().dictionary);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].rfind("[personalization] snapshot acquisition failed", 0), 0u);
}

TEST_F(DictationPreparationCoordinatorTest, ThePersonalizationCaptureRunsAsTheAwaitedStep) {
  const DictionaryStore::Snapshot dictionary({DictionaryStore::Item{.preferred = "Quorvane"}});
  // The source is the real PersonalizationCoordinator::capture over a dictionary source that works
  // and a snippets source that fails.
  preparation = makeCoordinator([dictionary] {
    return PersonalizationCoordinator::capture(
        [dictionary] { return dictionaryOffMain(dictionary); }, unreadableSnippets);
  });
  platform::ScopedLogCapture log;
  ASSERT_TRUE(prepare(handsFree));
  main->runUntilIdle();
  ASSERT_TRUE(background->runNext());  // the dictionary, off the main thread
  main->runUntilIdle();
  // Nothing begins between the two fetches: the whole capture is awaited as one step before begin.
  EXPECT_TRUE(started.empty());
  ASSERT_TRUE(background->runNext());  // then the snippets
  main->runUntilIdle();
  ASSERT_EQ(started.size(), 1u);
  Snapshot expected;
  expected.warning = std::string(PersonalizationCoordinator::fallbackWarning);
  // One failing part discards both: the result equals an empty Snapshot carrying only the fallback
  // warning, so the dictionary that did load is not kept.
  EXPECT_EQ(started[0].configuration.personalization(), expected);
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "[personalization] snapshot acquisition failed; using original "
                                "transcript"});
}

TEST_F(DictationPreparationCoordinatorTest, NothingStartsOnceTheCoordinatorIsGone) {
  ASSERT_TRUE(prepare(pushToTalk));
  main->runUntilIdle();
  // Dropping the test's reference while the fetch is pending leaves the resumed task with no
  // coordinator, so nothing begins and work stays idle.
  preparation.reset();
  background->runAll();
  main->runUntilIdle();
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(work->isBusy());
}

TEST_F(DictationPreparationCoordinatorTest, HandsFreeFromTheMenuUsesTheMenuCapture) {
  // The status button takes the menu capture up front; a hands-free start from the menu then uses
  // that target instead of capturing again, and clears it.
  preparation->statusButtonPressed(focused("Editor under the pointer"));
  ASSERT_TRUE(prepare(handsFree, true));
  EXPECT_EQ(captures, 1);  // only the menu's capture
  EXPECT_FALSE(preparation->menuTarget());
  deliverSnapshot();
  ASSERT_EQ(started.size(), 1u);
  ASSERT_TRUE(started[0].target);
  EXPECT_EQ(started[0].target->applicationName(), "Editor under the pointer");
}

TEST_F(DictationPreparationCoordinatorTest, AMenuCaptureWithoutATargetIsStillUsed) {
  // A menu capture that found no target still counts: it is stored, used by a menu hands-free
  // start, and the dictation begins with no target.
  preparation->menuWillOpen([this] {
    ++captures;
    return std::optional<TextOutput::Target>();
  });
  ASSERT_TRUE(preparation->menuTarget());
  ASSERT_TRUE(prepare(handsFree, true));
  EXPECT_EQ(captures, 1);
  deliverSnapshot();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_FALSE(started[0].target);
}

TEST_F(DictationPreparationCoordinatorTest, OtherStartsDropTheMenuCaptureAndCaptureAfresh) {
  struct Row {
    DictationMode mode;
    bool fromMenu;
  };
  // Only hands-free from the menu uses the menu capture; every row here drops it and captures the
  // focused target afresh.
  for (const Row& row : {Row{handsFree, false}, Row{pushToTalk, true}, Row{pushToTalk, false}}) {
    SCOPED_TRACE(std::string(rawValue(row.mode)) + (row.fromMenu ? " from the menu" : ""));
    started.clear();
    preparation->statusButtonPressed(focused("Menu capture"));
    ASSERT_TRUE(prepare(row.mode, row.fromMenu));
    EXPECT_FALSE(preparation->menuTarget());
    deliverSnapshot();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].target->applicationName(), "Focused");
    // Completing the work and cancelling hands-free on the router return both to idle before the
    // next row prepares.
    work->complete(started[0].id);
    router->cancelHandsFree();
  }
}

TEST_F(DictationPreparationCoordinatorTest, HandsFreeFromTheMenuWithoutACaptureCapturesAfresh) {
  // With no stored menu capture, a menu hands-free start captures the focused target itself.
  ASSERT_TRUE(prepare(handsFree, true));
  EXPECT_EQ(captures, 1);
  deliverSnapshot();
  EXPECT_EQ(started.at(0).target->applicationName(), "Focused");
}

TEST_F(DictationPreparationCoordinatorTest, MenuCaptureNeedsAnIdleCoreThatMayStart) {
  // Each of the three calls meets one blocking condition in turn (previewing, cannot start, busy
  // work), and none of them captures or stores a target.
  previewing = true;
  preparation->statusButtonPressed(focused());
  previewing = false;
  canStart = false;
  preparation->statusButtonPressed(focused());
  canStart = true;
  work->begin(makeConfiguration());
  preparation->menuWillOpen(focused());
  EXPECT_FALSE(preparation->menuTarget());
  EXPECT_EQ(captures, 0);
}

TEST_F(DictationPreparationCoordinatorTest, PointerMovesReplaceTheCaptureAndMenuOpeningKeepsIt) {
  preparation->statusButtonPressed(focused("First"));
  const auto first = preparation->menuTarget()->generation;
  // menuWillOpen keeps an existing capture without calling its callback, while each status button
  // press captures again under a new generation.
  preparation->menuWillOpen(focused("Ignored"));
  EXPECT_EQ(preparation->menuTarget()->generation, first);
  EXPECT_EQ(captures, 1);
  preparation->statusButtonPressed(focused("Second"));
  EXPECT_NE(preparation->menuTarget()->generation, first);
  EXPECT_EQ(preparation->menuTarget()->target->applicationName(), "Second");
}

TEST_F(DictationPreparationCoordinatorTest, MenuCaptureExpiresOnALaterTurnUnlessReplaced) {
  preparation->statusButtonPressed(focused());
  // Closing does not drop the capture at once; the default form schedules the expiry on main, so a
  // menu command handled in the same turn still finds it.
  preparation->menuDidClose();
  EXPECT_TRUE(preparation->menuTarget());  // a command chosen from the menu still finds it
  main->runUntilIdle();
  EXPECT_FALSE(preparation->menuTarget());

  // The overload taking a scheduler lets the test hold the expiry; a capture replaced before it
  // runs survives, so expiry drops only the capture that was current at close.
  std::function<void()> expiry;
  preparation->statusButtonPressed(focused("Old"));
  preparation->menuDidClose([&](std::function<void()> scheduled) { expiry = scheduled; });
  preparation->statusButtonPressed(focused("New"));
  expiry();
  ASSERT_TRUE(preparation->menuTarget());
  EXPECT_EQ(preparation->menuTarget()->target->applicationName(), "New");

  preparation->menuDidClose([&](std::function<void()> scheduled) { expiry = scheduled; });
  preparation.reset();
  expiry();  // the coordinator is gone: nothing to drop
}

TEST_F(DictationPreparationCoordinatorTest, CancelWithNothingRunningOnlyDropsTheMenuCapture) {
  preparation->statusButtonPressed(focused());
  // With no preparation running, cancel clears only the menu capture: no announcement and no
  // signal.
  preparation->cancel();
  EXPECT_FALSE(preparation->menuTarget());
  EXPECT_EQ(stateChanges, 0);
  EXPECT_TRUE(sent.empty());
}

TEST_F(DictationPreparationCoordinatorTest, SettingsWaitWhileAPreparationOrDictationRuns) {
  // Settings are admitted when idle and refused once a preparation is pending; after begin they
  // stay blocked until the work completes.
  EXPECT_TRUE(preparation->admitSettingsChange());
  ASSERT_TRUE(prepare(pushToTalk));
  EXPECT_FALSE(preparation->admitSettingsChange());
  deliverSnapshot();
  EXPECT_FALSE(preparation->canApplySettings());  // the dictation is in flight
  work->complete(started.at(0).id);
  EXPECT_TRUE(preparation->canApplySettings());
  // Suspension alone blocks settings again, even with no dictation held.
  work->suspend();
  EXPECT_FALSE(preparation->canApplySettings());
}

}  // namespace
}  // namespace quorvane
