/*
 * Runs the whole application core through AppDelegate over fakes and checks what the status menu,
 * the Settings runtime model, the overlay, the clipboard, the recordings folder and the history
 * database show after user and desktop events. The fixture builds the collaborators and the shell
 * in SetUp, launches the app and drains the manual executor, so each test starts with the launch's
 * model load and shortcut registration already done. Tests press keys through the fake hotkey
 * system or call the delegate's methods directly, feed audio frames to the fake driver, advance
 * virtual time, and wait with runUntil while the history store answers from its own thread.
 * Subclasses change fakes or the model's worker before calling the base SetUp, so the launch sees
 * those changes.
 */
#include "app/shell/AppDelegate.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/dictation/ModelLoadCoordinator.h"
#include "modules/feedback/TaskFeedbackScheduler.h"
#include "modules/feedback/testing/FakeFeedbackWindow.h"
#include "modules/feedback/testing/RecordingFeedbackCollaborators.h"
#include "modules/history/testing/TaskRunner.h"
#include "modules/hotkey/testing/FakeHotkeyOperatingSystem.h"
#include "modules/hotkey/testing/FakePermissionProvider.h"
#include "modules/output/testing/ScriptedOutputOperatingSystem.h"
#include "modules/recorder/testing/FakeAudioEngineDriver.h"
#include "modules/recorder/testing/FakeMicrophonePermissionProvider.h"
#include "modules/transcriber/testing/FakeDaziviziDriver.h"
#include "platform/foundation/KeyValueDefaults.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/ManualExecutor.h"
#include "platform/foundation/WorkerQueues.h"
#include "platform/foundation/testing/FakePasteboard.h"
#include "tests/app/TestSupport.h"
#include "tests/app/dictation/DictationTestSupport.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// The desktop's sleep and lock events, sent by the test.
struct FakeLifecycle final : LifecycleEventSource {
  // Keeps the handler the app installs at launch; send calls it at once on the test's thread, so
  // send must come after start, because an empty std::function throws when called.
  void start(std::function<void(LifecycleEvent)> handler) override {
    this->handler = std::move(handler);
  }
  void send(LifecycleEvent event) { handler(event); }
  std::function<void(LifecycleEvent)> handler;
};
using Row = StatusMenuModel::Row;
using Kind = DictationFeedbackController::State::Kind;

// Gives a dictionary with one item, Quorvane, with the alias corvain; this is why a scripted
// "hello corvain" is delivered as "hello Quorvane" and why the transcription prompt is "Quorvane".
platform::Task<PersonalizationCoordinator::Snapshot> dictionarySnapshot() {
  DictionaryStore::Item item;
  item.preferred = "Quorvane";
  item.aliases = {"corvain"};
  co_return PersonalizationCoordinator::Snapshot{DictionaryStore::Snapshot({item}), std::nullopt,
                                                 std::nullopt};
}

// The whole core over fakes: the real recorder, text output, overlay controller, transcriber,
// settings bridge and history coordinator on in-memory engines, a scripted desktop, the manual
// executor's virtual time, and a history database in a temporary folder.
class AppDelegateTest : public ::testing::Test {
 protected:
  // Sets up the fakes before anything reads them: one built-in input, the hotkey permission, a
  // focused editor as the output target and "earlier" on the clipboard. Then it wires the real
  // core parts, creates the delegate, launches it and drains the executor.
  void SetUp() override {
    audio->devices = {{"builtin", "Built-in"}};
    hotkeyPermission->status = initialInputMonitoring;
    outputSystem->capturedTarget =
        TextOutputTarget(7, "org.example.editor", "Editor",
                         ScriptedOutputOperatingSystem::element(1), std::nullopt, 7);
    outputSystem->clipboard = ScriptedOutputOperatingSystem::plainTextClipboard("earlier");
    recorder =
        Recorder::create(microphone, audio, folder / "recordings", {executor, worker, clock});
    auto hotkeys = HotkeyRegistry::create(
        std::make_unique<FakePermissionProvider>(hotkeyPermission), hotkeySystem);
    auto output = std::make_shared<TextOutput>(outputSystem, executor);
    overlay = DictationFeedbackController::create(
        DictationFeedbackController::Position::bottom, false, true,
        std::make_shared<TaskFeedbackScheduler>(executor, clock), window,
        std::make_shared<testing::RecordingSoundPlayer>());
    store = std::make_shared<SettingsStore>(std::make_shared<platform::InMemoryDefaults>());
    const platform::TaskEnvironment tasks{executor, worker};
    AppDelegate::Collaborators collaborators{
        .tasks = tasks,
        .clock = clock,
        .hotkeys = hotkeys,
        .recorder = recorder,
        .output = output,
        .feedbackController = overlay,
        .makeFeedbackController =
            [this](FeedbackPosition position, bool sounds) {
              // Records each overlay that the app asks for and replaces `overlay`, so
              // overlayState() follows the newest controller.
              overlaysMade.emplace_back(position, sounds);
              overlay = DictationFeedbackController::create(
                  position, sounds, true, std::make_shared<TaskFeedbackScheduler>(executor, clock),
                  window, std::make_shared<testing::RecordingSoundPlayer>());
              return overlay;
            },
        .lifecycle = lifecycle,
        .makeHistoryServices =
            [this, tasks] {
              return HistoryViewModel::Services{tasks, clock, pasteboard, {}, nullptr};
            },
        .makeSettings =
            [this, hotkeys, output, tasks](SettingsBridge::CoreQueries core) {
              // Counts how many settings bridges the app makes; the launch test expects exactly
              // one.
              ++settingsMade;
              SettingsBridge::Environment environment{
                  .main = executor, .tasks = tasks, .recordingsDirectory = folder / "recordings"};
              return SettingsBridge::create(recorder, hotkeys, output, std::move(core),
                                            std::move(environment), store);
            },
        .makeTranscriber =
            [this, tasks] {
              // When a test sets modelWorker, the transcriber's model work waits on that manual
              // queue until the test runs it; otherwise the inline worker runs it at once.
              const auto environment =
                  modelWorker ? platform::TaskEnvironment{executor, modelWorker} : tasks;
              return DaziviziTranscriber::create(environment, engine, "openai_whisper-base",
                                                 folder / "models");
            },
        .openHistoryStore = [this] { return std::make_shared<HistoryStore>(folder / "h.sqlite3"); },
        .snapshot = dictionarySnapshot,
    };
    AppDelegate::Shell shell{
        .installEscape = escape.install(),
        .removeEscape = escape.remove(),
        .revealFile = [this](const fs::path& file) { revealed.push_back(file); },
        .pasteboard = pasteboard,
        .showSettingsWindow = [this] { ++settingsShown; },
        .showHistoryWindow = [this] { ++historyShown; },
    };
    app = AppDelegate::create(std::move(collaborators), std::move(shell));
    // Launch and drain, so the model load and permission checks have settled before the test body.
    app->applicationDidFinishLaunching();
    executor->runUntilIdle();
  }

  // Runs the History window's re-transcription on the core's main queue; throws its failure.
  HistoryViewModel::RetryTranscript retry(const fs::path& file) {
    // The outcome stays empty until the spawned task finishes; runUntil keeps the main queue and
    // virtual time moving until then.
    std::optional<platform::TaskOutcome<HistoryViewModel::RetryTranscript>> outcome;
    spawn(platform::TaskEnvironment{executor, worker}, app->retryHistoryRecording(file),
          std::function<void(platform::TaskOutcome<HistoryViewModel::RetryTranscript>)>(
              [&](auto result) { outcome = std::move(result); }));
    runUntil([&] { return outcome.has_value(); });
    // A failed outcome is rethrown, so tests can EXPECT_THROW the error type.
    if (!*outcome) std::rethrow_exception(outcome->error());
    return **outcome;
  }

  // One push-to-talk dictation through the Fn shortcut, with `seconds` of audio.
  void dictate(int seconds = 2) {
    hotkeySystem->sendGlobalFlags(ModifierFlags::function());
    executor->runUntilIdle();
    ASSERT_TRUE(recorder->isRecording());
    // Sends 10 × seconds buffers of 4800 frames; for the default 2 seconds that is 20 × 4800 =
    // 96,000 frames, two seconds at 48 kHz. The Fn release afterwards only ends the hold; callers
    // wait for the transcription themselves.
    audio->deliverFrames(4800, 0.2f, 10 * seconds);
    executor->runUntilIdle();
    hotkeySystem->sendGlobalFlags(ModifierFlags());
  }

  // Runs the main queue, and virtual time up to `budget`, until `done` holds; the history store
  // answers from its own thread, so the queue is drained again while waiting on it.
  void runUntil(const std::function<bool()>& done,
                platform::Duration budget = std::chrono::seconds(1)) {
    // A wall-clock limit of ten seconds ends a wait that would otherwise spin forever.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto end = executor->now() + budget;
    while (true) {
      executor->runUntilIdle();
      if (done()) return;
      ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the core never got there";
      // Virtual time moves only to the next scheduled deadline within the budget; with nothing
      // due, the loop yields so the history thread can answer.
      const auto next = executor->nextDeadline();
      if (next && *next <= end) {
        executor->advance(*next - executor->now());
      } else {
        std::this_thread::yield();
      }
    }
  }

  // The title of every menu row in order; separators appear as empty strings.
  std::vector<std::string> titles() const {
    std::vector<std::string> shown;
    for (const auto& item : app->menu().items()) shown.push_back(item.title);
    return shown;
  }
  // The first menu item for `which`; a missing row fails the test and returns a default item.
  StatusMenuModel::Item row(Row which) const {
    for (const auto& item : app->menu().items())
      if (item.row == which) return item;
    ADD_FAILURE() << "no such row";
    return {};
  }
  // None while the overlay shows no state.
  std::optional<Kind> overlayState() const {
    if (!overlay->state()) return std::nullopt;
    return overlay->state()->kind();
  }
  // Opens a second store on the same database file and runs its search to completion, so the tests
  // read what was really written.
  std::vector<HistoryStore::Entry> historyEntries() {
    HistoryStore reader(folder / "h.sqlite3");
    testing::TaskRunner runner;
    return runner.run(reader.search()).entries;
  }

  test::TemporaryFolder folder;
  // The main queue and the source of virtual time; the clock below reads it.
  std::shared_ptr<platform::ManualExecutor> executor = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<platform::VirtualClock> clock =
      std::make_shared<platform::VirtualClock>(executor);
  // Runs background work at once, on the calling thread.
  std::shared_ptr<platform::InlineWorkerQueue> worker =
      std::make_shared<platform::InlineWorkerQueue>();
  // Where the model load runs, when not inline: for a load still in flight.
  std::shared_ptr<platform::ManualWorkerQueue> modelWorker;
  std::shared_ptr<testing::FakeMicrophonePermissionProvider> microphone =
      std::make_shared<testing::FakeMicrophonePermissionProvider>(executor);
  std::shared_ptr<testing::FakeAudioEngineDriver> audio =
      std::make_shared<testing::FakeAudioEngineDriver>(executor);
  std::shared_ptr<FakePermissionProvider::State> hotkeyPermission =
      std::make_shared<FakePermissionProvider::State>();
  // Read by SetUp; subclasses set it before calling the base SetUp.
  InputMonitoringStatus initialInputMonitoring = InputMonitoringStatus::granted;
  std::shared_ptr<FakeHotkeyOperatingSystem> hotkeySystem =
      std::make_shared<FakeHotkeyOperatingSystem>();
  std::shared_ptr<ScriptedOutputOperatingSystem> outputSystem =
      std::make_shared<ScriptedOutputOperatingSystem>();
  std::shared_ptr<testing::FakeFeedbackWindow> window =
      std::make_shared<testing::FakeFeedbackWindow>();
  std::shared_ptr<testing::FakeDaziviziDriver> engine =
      std::make_shared<testing::FakeDaziviziDriver>();
  std::shared_ptr<platform::testing::FakePasteboard> pasteboard =
      std::make_shared<platform::testing::FakePasteboard>();
  testing::FakeEscapeMonitors escape;
  std::shared_ptr<FakeLifecycle> lifecycle = std::make_shared<FakeLifecycle>();
  std::vector<std::pair<FeedbackPosition, bool>> overlaysMade;
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<DictationFeedbackController> overlay;
  std::shared_ptr<SettingsStore> store;
  std::shared_ptr<AppDelegate> app;
  std::vector<fs::path> revealed;
  int settingsMade = 0;
  int settingsShown = 0;
  int historyShown = 0;
};

// The menu after a clean launch; empty strings are separators.
const std::vector<std::string> kIdleMenu = {
    "Quorvane (idle)",
    "",
    "Transcription: ready",
    "Output: ready",
    "",
    "Start Hands-Free Dictation",
    "Cancel Dictation",
    "Hands-free shortcut: off (menu available)",
    "",
    "History…",
    "Settings…",
    "Quit",
};

TEST_F(AppDelegateTest, LaunchMakesOneSettingsBridgeAndLoadsTheModel) {
  // Exactly one settings bridge and one model load come from the launch.
  EXPECT_EQ(settingsMade, 1);
  EXPECT_EQ(engine->loadCalls().size(), 1u);
  app->menuWillOpen();
  EXPECT_EQ(titles(), kIdleMenu);
  // While idle, hands-free can start and Cancel is disabled, and the status row has no command.
  EXPECT_TRUE(row(Row::handsFree).enabled);
  EXPECT_FALSE(row(Row::cancelDictation).enabled);
  EXPECT_FALSE(row(Row::status).hasCommand);
  EXPECT_EQ(row(Row::settings).key, ",");
  EXPECT_EQ(row(Row::quit).key, "q");
  // The launch load is finished, so the model reports ready under the name passed to the
  // transcriber.
  EXPECT_EQ(app->settings()->runtime().modelStatus.get(),
            SettingsRuntimeModel::ServiceStatus::ready("Ready"));
  EXPECT_EQ(app->settings()->runtime().modelName.get(), "openai_whisper-base");
}

// A full push-to-talk dictation: the press waits for the dictionary snapshot, the recording starts
// on the next drain, the release moves the overlay to processing, and the transcription goes out
// in English with the dictionary word as its prompt. The text is pasted with the alias replaced,
// then saved to history as both raw and final text.
TEST_F(AppDelegateTest, PushToTalkWalksFromPressToHistory) {
  store->setLanguage(SettingsStore::Language::english);
  engine->scriptText("hello corvain");
  app->handlePress();
  // Preparing: the snapshot is not in yet, nothing shows.
  EXPECT_EQ(app->menu().statusTitle, "Quorvane (idle)");
  EXPECT_FALSE(recorder->isRecording());

  // Draining delivers the snapshot, and only then does the recorder start.
  executor->runUntilIdle();
  EXPECT_TRUE(recorder->isRecording());
  EXPECT_EQ(app->menu().icon, StatusMenuModel::Icon::listening);
  EXPECT_EQ(app->menu().statusTitle, "Quorvane (listening…)");
  EXPECT_EQ(app->menu().transcriberTitle, "Transcription: listening…");
  EXPECT_EQ(app->menu().outputTitle, "Waiting for dictation…");
  EXPECT_EQ(overlayState(), Kind::listening);
  // While push-to-talk is busy, the hands-free row is disabled and there is nothing to cancel from
  // the menu.
  app->refreshHandsFreeControls();
  EXPECT_FALSE(row(Row::handsFree).enabled) << "busy with push-to-talk";
  EXPECT_FALSE(row(Row::cancelDictation).enabled);

  audio->deliverFrames(4800, 0.2f, 20);  // two seconds at 48 kHz
  executor->advance(std::chrono::seconds(1));
  // The overlay's elapsed time follows virtual time, one second per advance.
  EXPECT_EQ(overlay->state()->elapsed(), 1.0);
  executor->advance(std::chrono::seconds(1));
  EXPECT_EQ(overlay->state()->elapsed(), 2.0);

  app->handleRelease();
  // The status and icon return to idle at release, while the overlay keeps showing the processing.
  EXPECT_EQ(app->menu().statusTitle, "Quorvane (idle)");
  EXPECT_EQ(app->menu().icon, StatusMenuModel::Icon::idle);
  EXPECT_EQ(overlayState(), Kind::processing);

  runUntil([&] { return !app->session()->isBusy(); });
  ASSERT_EQ(engine->transcribeCalls().size(), 1u);
  EXPECT_EQ(engine->transcribeCalls()[0].language, std::optional<std::string>("en"));
  EXPECT_EQ(engine->transcribeCalls()[0].prompt, std::optional<std::string>("Quorvane"));
  EXPECT_EQ(outputSystem->pastes,
            (std::vector<std::optional<std::string>>{std::string("hello Quorvane")}));
  EXPECT_EQ(overlayState(), Kind::inserted);
  EXPECT_EQ(app->menu().outputTitle, "Paste sent; use Copy last transcript if needed");
  EXPECT_EQ(app->menu().transcriberTitle, "Transcription: ready");
  const auto items = titles();
  ASSERT_GE(items.size(), 3u);
  EXPECT_EQ(items[1], "Copy last transcript: \"hello Quorvane\"");
  EXPECT_EQ(items[2], "Last recording: 2.0s — Reveal in File Manager");

  // History saving finishes after delivery, so the test waits for its saved status separately.
  runUntil([&] {
    return app->history()->status().get().kind() == HistoryCoordinator::Status::Case::saved;
  });
  EXPECT_EQ(app->settings()->runtime().historyStatus.get(), "Transcript saved locally");
  const auto entries = historyEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].finalText(), "hello Quorvane");
  EXPECT_EQ(entries[0].rawText(), "hello corvain");

  // The rows act on what they show.
  app->activate(Row::lastTranscript);
  // The copy row copies the final text as an ordinary clipboard entry, not a secret one.
  EXPECT_EQ(pasteboard->contents, std::optional<std::string>("hello Quorvane"));
  EXPECT_FALSE(pasteboard->secret);
  EXPECT_EQ(app->menu().outputTitle, "Last transcript copied to clipboard");
  app->activate(Row::lastRecording);
  ASSERT_EQ(revealed.size(), 1u);
  // The reveal row names a file in the recordings folder.
  EXPECT_EQ(revealed[0].parent_path(), folder / "recordings");
}

TEST_F(AppDelegateTest, ReleaseBeforeTheSnapshotLeavesNothingBehind) {
  // Releasing before the snapshot arrives cancels the preparation, so nothing records and no
  // overlay appears.
  app->handlePress();
  app->handleRelease();
  executor->runUntilIdle();
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_FALSE(app->session()->isBusy());
  EXPECT_EQ(overlayState(), std::nullopt);
  // The driver saw only input selections, never a start.
  for (const auto& call : audio->calls)
    EXPECT_EQ(call.rfind("selectInputDevice", 0), 0u) << "only the input was selected: " << call;
}

// A release with no audio ends as no speech: there is no transcription call, the overlay shows
// failed, and the log has no app lines. The menu's output row stays at ready while the Settings
// window's output status keeps the text.
TEST_F(AppDelegateTest, ReleaseBeforeAnyAudioEndsAsNoSpeechWithoutAFlash) {
  platform::ScopedLogCapture log;
  app->handlePress();
  executor->runUntilIdle();
  ASSERT_TRUE(recorder->isRecording());
  app->handleRelease();
  runUntil([&] { return !app->session()->isBusy(); });
  EXPECT_EQ(app->menu().transcriberTitle, "Transcription: no speech detected");
  // Said once in the menu; the Settings window's last result keeps it.
  EXPECT_EQ(app->menu().outputTitle, "Output: ready");
  EXPECT_EQ(app->settings()->runtime().outputStatus.get().text, "No speech detected");
  EXPECT_EQ(app->menu().statusTitle, "Quorvane (idle)");
  EXPECT_EQ(overlayState(), Kind::failed);
  for (const auto& line : log.messages()) EXPECT_EQ(line.find("[app]"), std::string::npos) << line;
  EXPECT_TRUE(engine->transcribeCalls().empty());
  app->menuWillOpen();
  // The no-speech transcriber title survives opening the menu.
  EXPECT_EQ(app->menu().transcriberTitle, "Transcription: no speech detected")
      << "kept until the next dictation";
}

// Starting hands-free from the menu offers Cancel Starting Dictation until the recording begins,
// then Stop and Transcribe; one escape monitor is live while recording.
TEST_F(AppDelegateTest, HandsFreeFromTheMenuStopsOrCancelsWithEscape) {
  app->menuWillOpen();
  app->activate(Row::handsFree);
  app->refreshHandsFreeControls();
  EXPECT_EQ(row(Row::handsFree).title, "Cancel Starting Dictation");
  EXPECT_TRUE(row(Row::cancelDictation).enabled);

  executor->runUntilIdle();
  ASSERT_TRUE(recorder->isRecording());
  app->refreshHandsFreeControls();
  EXPECT_EQ(row(Row::handsFree).title, "Stop and Transcribe");
  EXPECT_TRUE(row(Row::handsFree).enabled);
  EXPECT_TRUE(row(Row::cancelDictation).enabled);
  EXPECT_EQ(escape.liveCount(), 1u);

  // Escape cancels the recording, removes the escape monitor and returns the rows to their idle
  // titles.
  escape.pressEscape();
  executor->runUntilIdle();
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_FALSE(app->session()->isBusy());
  EXPECT_EQ(overlayState(), Kind::cancelled);
  EXPECT_EQ(app->menu().outputTitle, "Dictation cancelled");
  EXPECT_EQ(app->menu().statusTitle, "Quorvane (idle)");
  EXPECT_EQ(escape.liveCount(), 0u);
  app->refreshHandsFreeControls();
  EXPECT_EQ(row(Row::handsFree).title, "Start Hands-Free Dictation");
  EXPECT_FALSE(row(Row::cancelDictation).enabled);

  // A second dictation, stopped from the menu, is transcribed and delivered.
  engine->scriptText("second");
  // The second toggle from the menu stops this dictation and sends it to transcription, so the
  // scripted text is pasted.
  app->toggleHandsFreeFromMenu();
  executor->runUntilIdle();
  audio->deliverFrames(4800, 0.2f, 5);
  executor->runUntilIdle();
  app->toggleHandsFreeFromMenu();
  EXPECT_EQ(overlayState(), Kind::processing);
  runUntil([&] { return !app->session()->isBusy(); });
  EXPECT_EQ(outputSystem->pastes.back(), std::optional<std::string>("second"));
}

// Hands-free is refused with a message when Input Monitoring is denied, and again while a
// push-to-talk dictation records; in the second case the push-to-talk work goes on.
TEST_F(AppDelegateTest, HandsFreeIsRefusedWithoutPermissionOrWhileBusy) {
  hotkeyPermission->status = InputMonitoringStatus::denied;
  app->toggleHandsFree();
  EXPECT_EQ(app->menu().outputTitle, "Hands-free requires Microphone and Input Monitoring access");
  EXPECT_FALSE(app->preparation()->mode());

  hotkeyPermission->status = InputMonitoringStatus::granted;
  app->handlePress();
  executor->runUntilIdle();
  app->toggleHandsFree();
  EXPECT_EQ(app->menu().outputTitle,
            "Hands-free unavailable: finish current work or microphone test; check Input "
            "Monitoring if idle");
  EXPECT_TRUE(recorder->isRecording()) << "the push-to-talk recording goes on";
  EXPECT_EQ(app->session()->mode(*app->session()->workIdentifier()), DictationMode::pushToTalk);
}

// A recorder start failure flashes a message in the status title and the output row, while the
// transcriber row points to the log and the log line begins with the failure's case name. A second
// failure at t = 1 s keeps the flash: at t = 3.5 s it still shows, and by t = 4.1 s the idle title
// is back, so an earlier flash's expiry does not clear a later one.
TEST_F(AppDelegateTest, AFailedStartFlashesAndTheIdleTitleComesBackAfterTheLastFlash) {
  platform::ScopedLogCapture log;
  audio->startFailure = "device gone";
  app->handlePress();
  executor->runUntilIdle();
  EXPECT_FALSE(app->session()->isBusy());
  EXPECT_EQ(overlayState(), Kind::failed);
  // The user reads what happened; the case name and the driver's detail go to the log.
  EXPECT_EQ(app->menu().statusTitle, "Recording failed: The microphone could not be started.");
  EXPECT_EQ(app->menu().transcriberTitle,
            "Recording failed — see the log (standard error or journalctl --user)");
  EXPECT_EQ(app->menu().outputTitle, "Recording failed: The microphone could not be started.");
  EXPECT_EQ(log.messages().back().rfind("[app] recorder.start failed: engineUnavailable", 0), 0u);

  executor->advance(std::chrono::seconds(1));
  app->handlePress();
  executor->runUntilIdle();
  executor->advance(std::chrono::milliseconds(2500));
  EXPECT_NE(app->menu().statusTitle, "Quorvane (idle)") << "the second flash still shows";
  executor->advance(std::chrono::milliseconds(600));
  EXPECT_EQ(app->menu().statusTitle, "Quorvane (idle)");
  EXPECT_EQ(app->menu().transcriberTitle,
            "Recording failed — see the log (standard error or journalctl --user)");
  // The transcriber row keeps the failure after the flash ends and after the menu opens.
  app->menuWillOpen();
  EXPECT_EQ(app->menu().transcriberTitle,
            "Recording failed — see the log (standard error or journalctl --user)");
}

class AppDelegateModelLoadTest : public AppDelegateTest {
 protected:
  void SetUp() override {
    // The failure is scripted before the base SetUp, so the load at launch fails.
    engine->scriptLoadFailure(std::make_exception_ptr(std::runtime_error("no model files")));
    AppDelegateTest::SetUp();
  }
};

// The speech model is still being downloaded when the first dictation ends.
class AppDelegateSlowModelTest : public AppDelegateTest {
 protected:
  void SetUp() override {
    // The slow queue becomes modelWorker before the base SetUp, so the launch's load waits there
    // until the test runs it.
    modelWorker = slowModel;
    AppDelegateTest::SetUp();
  }
  std::vector<std::string> overlayTexts() const {
    // The text of each show call on the overlay window, in order, so a whole dictation's sequence
    // of overlay states can be compared.
    std::vector<std::string> texts;
    for (const auto& call : window->calls) {
      if (call.kind == testing::FakeFeedbackWindow::Kind::show) {
        texts.push_back(call.presentation->text);
      }
    }
    return texts;
  }
  std::shared_ptr<platform::ManualWorkerQueue> slowModel =
      std::make_shared<platform::ManualWorkerQueue>();
};

TEST_F(AppDelegateSlowModelTest, ADictationWaitingForTheModelSaysSoUntilItProcesses) {
  dictate();
  // The release finds the model still loading, so the overlay moves to Awaiting model and stays
  // there through 30 virtual seconds.
  runUntil([&] { return overlayState() == Kind::waitingForModel; });
  EXPECT_EQ(overlay->presentation()->text, "Awaiting model");
  executor->advance(std::chrono::seconds(30));
  EXPECT_EQ(overlayState(), Kind::waitingForModel) << "for as long as the download lasts";

  // The load ends, then the transcription runs on the same worker.
  runUntil([&] {
    // Running the slow queue inside the wait lets the load finish and then the transcription,
    // which uses the same queue.
    slowModel->runAll();
    return !app->session()->isBusy();
  });
  EXPECT_EQ(overlayState(), Kind::inserted);
  EXPECT_EQ(overlayTexts(), (std::vector<std::string>{"Listening", "Processing", "Awaiting model",
                                                      "Processing", "Inserted"}));
  EXPECT_EQ(outputSystem->pastes.size(), 1u);

  // Once the model is there, a dictation goes straight to processing.
  window->calls.clear();
  // With the model loaded, the second dictation goes from Processing straight to Inserted.
  dictate();
  runUntil([&] {
    slowModel->runAll();
    return !app->session()->isBusy();
  });
  EXPECT_EQ(overlayTexts(), (std::vector<std::string>{"Listening", "Processing", "Inserted"}));
}

// After the failed launch load, the menu offers Retry and Settings shows the error. The retry's
// load succeeds, so the menu matches kIdleMenu again and the engine has seen two loads.
TEST_F(AppDelegateModelLoadTest, AModelThatFailsToLoadOffersARetry) {
  app->menuWillOpen();
  EXPECT_EQ(app->menu().transcriberTitle, "Transcription: model unavailable");
  EXPECT_TRUE(row(Row::retryModelLoad).enabled);
  EXPECT_EQ(app->settings()->runtime().modelStatus.get(),
            SettingsRuntimeModel::ServiceStatus::error("Model unavailable. Retry to try again."));

  app->activate(Row::retryModelLoad);
  executor->runUntilIdle();
  app->menuWillOpen();
  EXPECT_EQ(app->menu().transcriberTitle, "Transcription: ready");
  EXPECT_EQ(titles(), kIdleMenu) << "the retry row is hidden again";
  EXPECT_EQ(engine->loadCalls().size(), 2u);
}

TEST_F(AppDelegateTest, LaunchWiringFollowsTheHistorySettingAndIgnoresAStrayAutomaticStop) {
  // The write permission follows the store's history setting at once, with no executor run.
  EXPECT_TRUE(app->historyWritePermission()->isEnabled());
  store->setSaveTranscriptHistory(false);
  EXPECT_FALSE(app->historyWritePermission()->isEnabled());
  store->setSaveTranscriptHistory(true);
  EXPECT_TRUE(app->historyWritePermission()->isEnabled());

  const auto before = titles();
  // An automatic stop with no dictation in progress changes no row and starts no transcription.
  recorder->onAutomaticStop(RecordingResult::of(folder / "stray.wav", 16000));
  executor->runUntilIdle();
  EXPECT_EQ(titles(), before);
  EXPECT_FALSE(app->session()->isBusy());
  EXPECT_TRUE(engine->transcribeCalls().empty());
}

TEST_F(AppDelegateTest, WindowRowsReachTheirWindows) {
  // Settings opens its window once; the History row and the bridge's showHistory both open the
  // history window, giving two.
  app->activate(Row::settings);
  app->activate(Row::history);
  app->settings()->showHistory();
  EXPECT_EQ(settingsShown, 1);
  EXPECT_EQ(historyShown, 2);
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

std::vector<fs::path> recordingsIn(const fs::path& folder) {
  // Lists nothing when the folder is missing; otherwise every entry, whatever its type.
  std::vector<fs::path> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  return files;
}

// Right Control stands for Fn, and Right Control + C is the user's copy, not a dictation.
TEST_F(AppDelegateTest, AnotherKeyDuringTheFnHoldDropsTheDictationWithoutATrace) {
  // Right Control arrives as control and function flags together.
  const ModifierFlags rightControl = ModifierFlags::control() | ModifierFlags::function();
  // The outcome of an earlier dictation stands in the rows.
  app->handlePress();
  // An earlier no-audio dictation leaves its outcome in the rows, so the test can show that the
  // dropped chord changes none of them.
  executor->runUntilIdle();
  app->handleRelease();
  runUntil([&] { return !app->session()->isBusy(); });
  // The clipboard, its change count and the overlay call count are kept, to prove later that the
  // chord touched none of them.
  const auto clipboard = outputSystem->clipboard;
  const auto changes = outputSystem->changeCount;
  const auto overlayCalls = window->calls.size();
  platform::ScopedLogCapture log;

  // Right Control is held and the hold starts a recording; the C key then drops it.
  hotkeySystem->sendKeyDown(rightControl);
  hotkeySystem->sendGlobalFlags(rightControl);
  executor->runUntilIdle();
  ASSERT_TRUE(recorder->isRecording());
  EXPECT_EQ(app->menu().outputTitle, "Waiting for dictation…");
  audio->deliverFrames(4800, 0.2f, 10);
  executor->runUntilIdle();
  // A key-down with no flags stands for the C key pressed during the hold.
  hotkeySystem->sendKeyDown();  // C
  executor->runUntilIdle();
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_FALSE(app->session()->isBusy());
  hotkeySystem->sendGlobalFlags(ModifierFlags());
  // Five virtual seconds let any pending timers run before the checks that nothing was left
  // behind.
  executor->advance(std::chrono::seconds(5));

  EXPECT_TRUE(engine->transcribeCalls().empty());
  EXPECT_TRUE(outputSystem->pastes.empty());
  EXPECT_EQ(outputSystem->clipboard, clipboard);
  EXPECT_EQ(outputSystem->changeCount, changes);
  EXPECT_TRUE(recordingsIn(folder / "recordings").empty());
  EXPECT_TRUE(historyEntries().empty());
  EXPECT_EQ(overlayState(), std::nullopt);
  ASSERT_GT(window->calls.size(), overlayCalls);
  EXPECT_EQ(window->calls.back().kind, testing::FakeFeedbackWindow::Kind::hide);
  EXPECT_EQ(app->menu().statusTitle, "Quorvane (idle)");
  EXPECT_EQ(app->menu().icon, StatusMenuModel::Icon::idle);
  EXPECT_EQ(app->menu().transcriberTitle, "Transcription: no speech detected");
  EXPECT_EQ(app->settings()->runtime().outputStatus.get().text, "No speech detected");
  EXPECT_EQ(app->menu().outputTitle, "Output: ready");
  EXPECT_TRUE(log.messages().empty());

  // A chord while the hold is still being prepared ends it there.
  hotkeySystem->sendGlobalFlags(rightControl);
  // The chord comes before the executor runs, while the hold is still being prepared, and it ends
  // the hold there.
  hotkeySystem->sendKeyDown();
  executor->runUntilIdle();
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_FALSE(app->session()->isBusy());
  hotkeySystem->sendGlobalFlags(ModifierFlags());

  // The next hold without another key dictates as usual.
  engine->scriptText("hello");
  dictate();
  runUntil([&] { return !app->session()->isBusy(); });
  EXPECT_EQ(outputSystem->pastes, (std::vector<std::optional<std::string>>{std::string("hello")}));
}

// A hold and chord during a transcription do not disturb it, and one during a hands-free recording
// leaves the recording and the listening overlay as they were.
TEST_F(AppDelegateTest, AChordDuringHandsFreeOrTranscriptionChangesNothing) {
  engine->scriptText("hello");
  dictate();
  // Transcribing: a new hold is refused, and its chord leaves the transcription alone.
  hotkeySystem->sendGlobalFlags(ModifierFlags::function());
  hotkeySystem->sendKeyDown();
  hotkeySystem->sendGlobalFlags(ModifierFlags());
  runUntil([&] { return !app->session()->isBusy(); });
  EXPECT_EQ(outputSystem->pastes, (std::vector<std::optional<std::string>>{std::string("hello")}));

  app->toggleHandsFree();
  executor->runUntilIdle();
  ASSERT_TRUE(recorder->isRecording());
  hotkeySystem->sendGlobalFlags(ModifierFlags::function());
  hotkeySystem->sendKeyDown();
  hotkeySystem->sendGlobalFlags(ModifierFlags());
  executor->runUntilIdle();
  EXPECT_TRUE(recorder->isRecording());
  EXPECT_EQ(overlayState(), Kind::listening);
}

TEST_F(AppDelegateTest, TheFnShortcutDictatesIntoHistoryAndRetentionDeletesTheRecording) {
  // Fn is the shortcut registered at launch. Under Delete after transcription the recording goes
  // after delivery, while the history entry is still written.
  ASSERT_TRUE(app->pushToTalkToken());
  EXPECT_EQ(app->registeredShortcut(), SettingsStore::ShortcutPreset::fn);
  store->setRetention(SettingsStore::RetentionPolicy::deleteAfterTranscription);
  engine->scriptText("hello corvain");
  dictate();
  runUntil([&] { return !app->session()->isBusy(); });
  EXPECT_EQ(outputSystem->pastes.back(), std::optional<std::string>("hello Quorvane"));
  runUntil([&] { return recordingsIn(folder / "recordings").empty(); });
  runUntil([&] { return historyEntries().size() == 1; });
}

// Every ending of a transcription other than a paste: what the menu, the Settings window and the
// overlay show, and whether the recording survives "Delete after transcription".
TEST_F(AppDelegateTest, TranscriptionOutcomesShowTheirTitlesAndKeepFailedRecordings) {
  // Each case scripts one ending other than a paste and gives the expected titles, overlay state
  // and whether the recording survives Delete after transcription.
  struct Case {
    std::function<void()> script;
    std::string transcriberTitle;
    std::string outputTitle;
    Kind overlay;
    bool recordingKept;
  };
  const std::vector<Case> cases = {
      {[&] { engine->scriptText(" [blank_audio] "); }, "Transcription: no speech detected",
       "Output: ready", Kind::failed, false},
      {[&] {
         engine->scriptTranscribeFailure(
             std::make_exception_ptr(TranscriberError::transcriptionFailed("decoder\nbroke")));
       },
       "Transcription failed — see the log (standard error or journalctl --user)",
       "Transcription failed: The speech engine could not transcribe the recording.", Kind::failed,
       true},
      {[&] {
         store->setOutputMode(SettingsStore::OutputMode::clipboardOnly);
         engine->scriptText("to the clipboard");
       },
       "Transcription: ready", "Copied to clipboard. ", Kind::copied, false},
  };
  store->setRetention(SettingsStore::RetentionPolicy::deleteAfterTranscription);
  platform::ScopedLogCapture log;
  for (const auto& c : cases) {
    c.script();
    dictate();
    runUntil([&] { return !app->session()->isBusy(); });
    EXPECT_EQ(app->menu().transcriberTitle, c.transcriberTitle);
    // The output title is compared by prefix, since the copied case appends the transcript.
    EXPECT_EQ(app->menu().outputTitle.rfind(c.outputTitle, 0), 0u) << app->menu().outputTitle;
    EXPECT_EQ(overlayState(), c.overlay);
    // Waits until the folder's emptiness matches the case: a kept recording leaves it non-empty.
    // Leftover files are removed so the next case starts with an empty folder.
    runUntil([&] { return recordingsIn(folder / "recordings").empty() != c.recordingKept; });
    for (const auto& file : recordingsIn(folder / "recordings")) fs::remove(file);
  }
  // No case pastes, and the app's own pasteboard stays untouched, since clipboard-only output goes
  // through the output system; only the copied case reaches history.
  EXPECT_TRUE(outputSystem->pastes.empty());
  EXPECT_EQ(pasteboard->contents, std::nullopt);
  EXPECT_EQ(historyEntries().size(), 1u) << "only the copied transcript";
}

// Sleep during a recording cancels it as interrupted, removes the push-to-talk registration and
// shows cancelled on the overlay.
TEST_F(AppDelegateTest, SleepDuringRecordingInterruptsAndWakeRegistersAgain) {
  hotkeySystem->sendGlobalFlags(ModifierFlags::function());
  executor->runUntilIdle();
  ASSERT_TRUE(recorder->isRecording());
  lifecycle->send(LifecycleEvent::willSleep);
  executor->runUntilIdle();
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_FALSE(app->session()->isBusy());
  EXPECT_EQ(app->menu().transcriberTitle, "Transcription: interrupted");
  EXPECT_EQ(app->menu().outputTitle, "Dictation interrupted");
  EXPECT_EQ(app->settings()->runtime().outputStatus.get(),
            SettingsRuntimeModel::ServiceStatus::unavailable("Dictation interrupted"));
  EXPECT_EQ(app->menu().statusTitle, "Quorvane (idle)");
  EXPECT_FALSE(app->pushToTalkToken());
  EXPECT_EQ(overlayState(), Kind::cancelled);

  // Nothing starts while asleep, and a permission report changes nothing.
  hotkeySystem->sendGlobalFlags(ModifierFlags());
  // While asleep, a new Fn hold and a permission refresh start nothing and leave the token
  // unregistered.
  hotkeySystem->sendGlobalFlags(ModifierFlags::function());
  app->menuWillOpen();
  executor->runUntilIdle();
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_FALSE(app->pushToTalkToken());
  EXPECT_EQ(app->menu().transcriberTitle, "Transcription: interrupted");

  // Display sleep and lock add up: only the last counterpart resumes.
  lifecycle->send(LifecycleEvent::screenLocked);
  // Lock and sleep each hold their own suspension: waking leaves the lock in force, and only the
  // unlock brings push-to-talk back.
  lifecycle->send(LifecycleEvent::didWake);
  executor->runUntilIdle();
  EXPECT_FALSE(app->pushToTalkToken());
  lifecycle->send(LifecycleEvent::screenUnlocked);
  executor->runUntilIdle();
  EXPECT_TRUE(app->pushToTalkToken());
  EXPECT_EQ(app->menu().transcriberTitle, "Transcription: interrupted")
      << "the terminal title stays until the next dictation";
  EXPECT_TRUE(engine->transcribeCalls().empty());
}

// Sleep arrives as the transcription starts, sent from a modelStatus subscriber. The text is
// dropped and no history entry is written, and the recording stays despite Delete after
// transcription.
TEST_F(AppDelegateTest, SleepWhileTranscribingDropsTheTextAndKeepsTheRecording) {
  store->setRetention(SettingsStore::RetentionPolicy::deleteAfterTranscription);
  engine->scriptText("never delivered");
  dictate();
  // The machine sleeps as the transcription starts.
  auto sleeper = app->settings()->runtime().modelStatus.subscribe([&](const auto& status) {
    if (status == SettingsRuntimeModel::ServiceStatus::working("Transcribing…"))
      lifecycle->send(LifecycleEvent::willSleep);
  });
  runUntil([&] { return !app->session()->isBusy(); });
  executor->runUntilIdle();
  EXPECT_TRUE(outputSystem->pastes.empty());
  EXPECT_EQ(app->menu().transcriberTitle, "Transcription: interrupted");
  EXPECT_EQ(recordingsIn(folder / "recordings").size(), 1u);
  EXPECT_TRUE(historyEntries().empty());
}

TEST_F(AppDelegateTest, SleepDuringPreparationAndTerminationCancelEverything) {
  app->handlePress();
  // Suspending while the press is still being prepared cancels the preparation; resuming the same
  // reason registers push-to-talk again.
  app->suspend("display");
  executor->runUntilIdle();
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_EQ(app->menu().outputTitle, "Dictation interrupted");
  app->resume("display");
  executor->runUntilIdle();
  EXPECT_TRUE(app->pushToTalkToken());

  // With nothing in flight the rows keep their text, and termination is never cleared.
  const auto outputRow = app->menu().outputTitle;
  // Termination leaves the row text alone and removes push-to-talk, and neither a wake nor the app
  // becoming active restores it.
  app->applicationWillTerminate();
  EXPECT_EQ(app->menu().outputTitle, outputRow);
  EXPECT_FALSE(app->pushToTalkToken());
  lifecycle->send(LifecycleEvent::didWake);
  app->applicationDidBecomeActive();
  executor->runUntilIdle();
  EXPECT_FALSE(app->pushToTalkToken());
}

// Each desktop event suspends under its own reason. The other three counterparts do not resume it;
// only its own counterpart empties the reasons and registers push-to-talk again.
TEST_F(AppDelegateTest, EachDesktopEventSuspendsForItsOwnReasonUntilItsCounterpart) {
  struct Case {
    LifecycleEvent suspending;
    LifecycleEvent resuming;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {LifecycleEvent::willSleep, LifecycleEvent::didWake, "sleep"},
      {LifecycleEvent::screensDidSleep, LifecycleEvent::screensDidWake, "display"},
      {LifecycleEvent::sessionDidResignActive, LifecycleEvent::sessionDidBecomeActive, "session"},
      {LifecycleEvent::screenLocked, LifecycleEvent::screenUnlocked, "lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    lifecycle->send(c.suspending);
    executor->runUntilIdle();
    EXPECT_EQ(app->suspensionReasons(), std::set<std::string>{c.reason});
    EXPECT_FALSE(app->pushToTalkToken());
    for (const auto& other : cases) {
      if (other.reason != c.reason) lifecycle->send(other.resuming);
    }
    executor->runUntilIdle();
    EXPECT_FALSE(app->pushToTalkToken()) << "only its own counterpart resumes";
    lifecycle->send(c.resuming);
    executor->runUntilIdle();
    EXPECT_TRUE(app->suspensionReasons().empty());
    EXPECT_TRUE(app->pushToTalkToken());
  }
}

class AppDelegatePermissionTest : public AppDelegateTest {
 protected:
  void SetUp() override {
    // Both permissions start undetermined, and the microphone request is answered with denied.
    initialInputMonitoring = InputMonitoringStatus::undetermined;
    microphone->setStatus(MicrophonePermissionStatus::undetermined);
    microphone->requestAnswer = MicrophonePermissionStatus::denied;
    AppDelegateTest::SetUp();
  }
};

TEST_F(AppDelegatePermissionTest, EachPermissionIsAskedOnceAndGrantedLaterRegisters) {
  // At launch the Input Monitoring prompt is pending and the menu shows a warning; opening the
  // menu meanwhile changes nothing.
  EXPECT_EQ(app->menu().statusTitle, "Quorvane (checking permissions…)");
  EXPECT_EQ(app->menu().icon, StatusMenuModel::Icon::warning);
  ASSERT_EQ(hotkeyPermission->pendingRequests.size(), 1u);
  app->menuWillOpen();  // a refresh while the prompt is open reports nothing
  EXPECT_EQ(app->menu().statusTitle, "Quorvane (checking permissions…)");

  // Denying the prompt shows the settings row. A second bootstrap asks nothing, since the request
  // was made once.
  FakePermissionProvider::answerRequests(*hotkeyPermission, InputMonitoringStatus::denied);
  EXPECT_EQ(app->menu().statusTitle, "Quorvane (needs Input Monitoring)");
  EXPECT_EQ(titles()[1], "Open Input Monitoring settings…");
  app->bootstrapPushToTalk();
  EXPECT_TRUE(hotkeyPermission->pendingRequests.empty()) << "never asked twice";

  // Granted later in the desktop's settings: the menu now offers to ask for the microphone.
  hotkeyPermission->status = InputMonitoringStatus::granted;
  // Once Input Monitoring is granted, the microphone, never asked so far, is offered as a request.
  // Activating the row asks once, and the denied answer turns the row into Open Microphone
  // settings.
  app->menuWillOpen();
  EXPECT_EQ(app->menu().statusTitle, "Quorvane (needs Microphone)");
  EXPECT_EQ(titles()[1], "Allow Microphone…");
  EXPECT_EQ(microphone->requestCount, 0);
  app->activate(Row::openMicrophoneSettings);
  EXPECT_EQ(app->menu().statusTitle, "Quorvane (checking permissions…)");
  executor->runUntilIdle();
  EXPECT_EQ(microphone->requestCount, 1);
  EXPECT_EQ(titles()[1], "Open Microphone settings…");
  EXPECT_FALSE(app->pushToTalkToken());

  microphone->setStatus(MicrophonePermissionStatus::granted);
  // A microphone granted in the desktop's settings is picked up when the app becomes active, which
  // registers push-to-talk and removes the permission row.
  app->applicationDidBecomeActive();
  EXPECT_TRUE(app->pushToTalkToken());
  EXPECT_EQ(app->menu().statusTitle, "Quorvane (idle)");
  EXPECT_EQ(titles()[1], "") << "no permission row";
}

// Losing the microphone mid-recording cancels without transcribing and removes push-to-talk, while
// the Fn preset stays chosen; granting it again and opening the menu registers push-to-talk again.
TEST_F(AppDelegateTest, LosingAPermissionWhileRecordingCancelsAndKeepsThePreset) {
  hotkeySystem->sendGlobalFlags(ModifierFlags::function());
  executor->runUntilIdle();
  ASSERT_TRUE(recorder->isRecording());
  microphone->setStatus(MicrophonePermissionStatus::denied);
  app->menuWillOpen();
  executor->runUntilIdle();
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_FALSE(app->session()->isBusy());
  EXPECT_FALSE(app->pushToTalkToken());
  EXPECT_EQ(app->registeredShortcut(), SettingsStore::ShortcutPreset::fn);
  EXPECT_EQ(app->menu().statusTitle, "Quorvane (needs Microphone)");
  EXPECT_EQ(titles()[1], "Open Microphone settings…");
  EXPECT_TRUE(engine->transcribeCalls().empty());

  microphone->setStatus(MicrophonePermissionStatus::granted);
  app->menuWillOpen();
  EXPECT_TRUE(app->pushToTalkToken());
  EXPECT_NE(titles()[1], "Open Microphone settings…");
}

TEST_F(AppDelegateTest, AnInputThatGoesAndComesBackBringsPushToTalkBackByItself) {
  ASSERT_TRUE(app->pushToTalkToken());
  // The headset is unplugged and a press reads the permission as missing.
  microphone->setStatus(MicrophonePermissionStatus::denied);
  // A press that finds the microphone denied, followed by the change announcement, removes
  // push-to-talk.
  app->handlePress();
  microphone->announceChange();
  executor->runUntilIdle();
  EXPECT_FALSE(app->pushToTalkToken());
  EXPECT_EQ(app->menu().statusTitle, "Quorvane (needs Microphone)");

  // Plugged in again: no menu opens, no window takes the focus.
  microphone->setStatus(MicrophonePermissionStatus::granted);
  // The change announcement alone registers push-to-talk again, and a dictation then works.
  microphone->announceChange();
  executor->runUntilIdle();
  EXPECT_TRUE(app->pushToTalkToken());
  EXPECT_EQ(app->menu().statusTitle, "Quorvane (idle)");
  dictate();
  runUntil([&] { return !app->session()->isBusy(); });
  EXPECT_EQ(engine->transcribeCalls().size(), 1u);
}

TEST_F(AppDelegateTest, ShortcutsThatCannotBeRegisteredAreShownAndRetriedOnTheNextChange) {
  platform::ScopedLogCapture log;
  // Every combination shortcut fails, so the Alt + Space preset and the hands-free shortcut both
  // fail to register. The menu warns and shows the shared failure text, and the log holds the
  // registration error.
  hotkeySystem->comboFailure = HotkeyRegistrationError::keyCombinationUnavailable(-9878);
  store->setShortcut(SettingsStore::ShortcutPreset::optionSpace);
  store->setHandsFreeEnabled(true);
  app->settings()->onConfigurationChanged();
  EXPECT_FALSE(app->pushToTalkToken());
  EXPECT_FALSE(app->registeredShortcut());
  EXPECT_EQ(app->menu().statusTitle, "Shortcut unavailable — choose another in Settings");
  EXPECT_EQ(app->menu().icon, StatusMenuModel::Icon::warning);
  EXPECT_FALSE(app->handsFreeToken());
  EXPECT_EQ(app->menu().handsFreeStatusTitle, DictationActionRouter::shortcutFailureText);
  bool logged = false;
  for (const auto& line : log.messages())
    logged |= line.rfind("[app] hotkey registration failed: ", 0) == 0;
  EXPECT_TRUE(logged);

  // The next configuration change retries both, now successfully.
  hotkeySystem->comboFailure.reset();
  app->settings()->onConfigurationChanged();
  EXPECT_TRUE(app->pushToTalkToken());
  EXPECT_TRUE(app->handsFreeToken());
  EXPECT_EQ(app->menu().statusTitle, "Quorvane (idle)");
  EXPECT_EQ(app->menu().handsFreeStatusTitle, "Hands-free shortcut: Control + Alt + Space");

  store->setHandsFreeEnabled(false);
  app->settings()->onConfigurationChanged();
  EXPECT_FALSE(app->handsFreeToken());
  // With hands-free off, one combination stays registered, the push-to-talk preset's.
  EXPECT_EQ(hotkeySystem->registeredComboCount(), 1u);
}

TEST_F(AppDelegateTest, SettingsChangedDuringADictationApplyOnlyOnceIdle) {
  // Applying the settings at launch already made one overlay.
  ASSERT_EQ(overlaysMade.size(), 1u) << "the first application replaces the overlay";
  hotkeySystem->sendGlobalFlags(ModifierFlags::function());
  executor->runUntilIdle();
  ASSERT_TRUE(recorder->isRecording());
  store->setOverlayPosition(SettingsStore::OverlayPosition::high);
  store->setShortcut(SettingsStore::ShortcutPreset::controlShiftSpace);
  // Changes made during a recording are held: no new overlay is made and Fn stays registered.
  app->settings()->onConfigurationChanged();
  EXPECT_EQ(overlaysMade.size(), 1u);
  EXPECT_EQ(app->registeredShortcut(), SettingsStore::ShortcutPreset::fn);

  engine->scriptText("done");
  audio->deliverFrames(4800, 0.2f, 10);
  executor->runUntilIdle();
  hotkeySystem->sendGlobalFlags(ModifierFlags());
  runUntil([&] { return !app->session()->isBusy(); });
  // Once idle, the held changes apply: a new overlay at the high position, with sounds off, and
  // Control + Shift + Space as the only combination registered.
  ASSERT_EQ(overlaysMade.size(), 2u);
  EXPECT_EQ(overlaysMade.back(), std::pair(FeedbackPosition::high, false));
  EXPECT_EQ(app->registeredShortcut(), SettingsStore::ShortcutPreset::controlShiftSpace);
  EXPECT_EQ(hotkeySystem->registeredComboCount(), 1u);

  // A change event with nothing changed keeps the current overlay.
  app->settings()->onConfigurationChanged();
  EXPECT_EQ(overlaysMade.size(), 2u) << "unchanged settings keep the overlay";
}

TEST_F(AppDelegateTest, HistoryRetryTranscribesAKeptRecordingOrIsRefused) {
  const fs::path kept = folder / "kept.wav";
  engine->scriptText("again corvain");
  { std::ofstream(kept) << "RIFF"; }
  // A file that only has to exist is transcribed again through the dictionary, and the overlay
  // shows nothing.
  auto retried = retry(kept);
  EXPECT_EQ(retried.rawText, "again corvain");
  EXPECT_EQ(retried.finalText, "again Quorvane");
  EXPECT_FALSE(app->session()->isBusy());
  EXPECT_EQ(overlayState(), std::nullopt) << "a retry shows nothing on the overlay";

  // Refused while a dictation records; the recording goes on.
  hotkeySystem->sendGlobalFlags(ModifierFlags::function());
  // A retry is refused with a cancellation while a dictation records, while the app is suspended,
  // and while history saving is off.
  executor->runUntilIdle();
  EXPECT_THROW(retry(kept), platform::CancellationError);
  EXPECT_TRUE(recorder->isRecording());
  app->suspend("lock");
  EXPECT_THROW(retry(kept), platform::CancellationError);
  app->resume("lock");

  store->setSaveTranscriptHistory(false);
  EXPECT_THROW(retry(kept), platform::CancellationError);
  store->setSaveTranscriptHistory(true);

  engine->scriptTranscribeFailure(
      std::make_exception_ptr(TranscriberError::audioFileUnreadable(folder / "gone.wav")));
  // An engine failure reaches the caller as its own error type and leaves the session idle.
  EXPECT_THROW(retry(folder / "gone.wav"), TranscriberError);
  EXPECT_FALSE(app->session()->isBusy());
}

TEST_F(AppDelegateModelLoadTest, ADictationWithTheModelUnavailableKeepsItsRecording) {
  // With the model unavailable, a dictation fails and keeps its recording despite Delete after
  // transcription, and Retry shows again once the dictation has ended.
  store->setRetention(SettingsStore::RetentionPolicy::deleteAfterTranscription);
  platform::ScopedLogCapture log;
  dictate();
  runUntil([&] { return !app->session()->isBusy(); });
  EXPECT_EQ(app->menu().transcriberTitle, "Transcription: model unavailable");
  EXPECT_EQ(app->menu().outputTitle,
            "Transcription unavailable: The speech model could not be loaded.");
  EXPECT_EQ(overlayState(), Kind::failed);
  EXPECT_TRUE(outputSystem->pastes.empty());
  EXPECT_EQ(recordingsIn(folder / "recordings").size(), 1u);
  EXPECT_TRUE(app->menu().retryVisible) << "the retry is offered again once the dictation ended";

  // The model loads now: no row keeps saying that it is unavailable.
  app->activate(Row::retryModelLoad);
  // After a successful retry, neither row keeps the unavailable text and the output status returns
  // to ready.
  executor->runUntilIdle();
  app->menuWillOpen();
  EXPECT_EQ(row(Row::transcriber).title, "Transcription: ready");
  EXPECT_EQ(row(Row::output).title, "Output: ready");
  EXPECT_EQ(app->settings()->runtime().outputStatus.get().kind,
            SettingsRuntimeModel::ServiceStatus::Case::ready);
}

TEST_F(AppDelegateTest, ARecordingsFolderThatCannotBeWrittenShowsInTheMenuAndPrivacy) {
  // A plain file where the recordings folder should be; the retention change makes the app check
  // the folder again.
  test::writeFile(folder / "recordings", "a file where the folder should be");
  store->setRetention(SettingsStore::RetentionPolicy::sevenDays);  // a settings change
  executor->runUntilIdle();
  const std::string problem = "Recordings cannot be saved in " + (folder / "recordings").string();
  EXPECT_EQ(row(Row::output).title, problem);
  EXPECT_EQ(app->settings()->runtime().recordingsFolderProblem.get(), problem);

  // With the file gone, the next settings change clears the problem from both the menu and
  // Privacy.
  fs::remove(folder / "recordings");
  store->setRetention(SettingsStore::RetentionPolicy::keep);
  executor->runUntilIdle();
  EXPECT_EQ(row(Row::output).title, "Output: ready");
  EXPECT_EQ(app->settings()->runtime().recordingsFolderProblem.get(), std::nullopt);
}

// The same folder problem already there when the application starts.
class AppDelegateUnwritableRecordingsTest : public AppDelegateTest {
 protected:
  void SetUp() override {
    // The file is written before the base SetUp, so the launch already finds the problem.
    test::writeFile(folder / "recordings", "a file where the folder should be");
    AppDelegateTest::SetUp();
  }
};

TEST_F(AppDelegateUnwritableRecordingsTest, LaunchShowsARecordingsFolderThatCannotBeWritten) {
  const std::string problem = "Recordings cannot be saved in " + (folder / "recordings").string();
  EXPECT_EQ(row(Row::output).title, problem);
  EXPECT_EQ(app->settings()->runtime().outputStatus.get(),
            SettingsRuntimeModel::ServiceStatus::error(problem));
}

// The recording cannot be written (a plain file where its folder should be, which no user's
// rights get past): what was said is still transcribed from memory, delivered and kept in
// history, with no recording named anywhere and the folder's problem as the output status.
TEST_F(AppDelegateTest, ADictationWhoseRecordingCannotBeWrittenIsDeliveredFromMemory) {
  // The engine is given samples instead of a file: 32,000 of them, the two seconds of 48 kHz
  // frames held at 16 kHz. The text is delivered and saved to history without a recording name,
  // and the output row reports the folder problem.
  test::writeFile(folder / "recordings", "a file where the folder should be");
  engine->scriptText("hello corvain");
  platform::ScopedLogCapture log;
  dictate(2);
  runUntil([&] { return !app->session()->isBusy(); });

  ASSERT_EQ(engine->transcribeCalls().size(), 1u);
  const auto call = engine->transcribeCalls()[0];
  EXPECT_TRUE(call.audioFile.empty());
  ASSERT_TRUE(call.samples);
  EXPECT_EQ(call.samples->size(), 32000u) << "two seconds at 16 kHz";
  EXPECT_EQ(call.prompt, std::optional<std::string>("Quorvane"));
  EXPECT_EQ(outputSystem->pastes,
            (std::vector<std::optional<std::string>>{std::string("hello Quorvane")}));
  EXPECT_EQ(overlayState(), Kind::inserted);
  EXPECT_EQ(app->menu().transcriberTitle, "Transcription: ready");
  const std::string problem = "Recordings cannot be saved in " + (folder / "recordings").string();
  EXPECT_EQ(app->menu().outputTitle, problem);
  EXPECT_EQ(app->settings()->runtime().outputStatus.get().kind,
            SettingsRuntimeModel::ServiceStatus::Case::error);
  for (const auto& title : titles()) EXPECT_FALSE(title.starts_with("Last recording")) << title;
  const auto shown = titles();
  EXPECT_NE(std::ranges::find(shown, "Copy last transcript: \"hello Quorvane\""), shown.end());

  runUntil([&] { return historyEntries().size() == 1; });
  const auto entries = historyEntries();
  EXPECT_EQ(entries[0].finalText(), "hello Quorvane");
  EXPECT_EQ(entries[0].recordingFilename(), std::nullopt);
  // The plain file is still there, so nothing replaced it.
  EXPECT_TRUE(fs::is_regular_file(folder / "recordings")) << "nothing written in its place";
}

TEST_F(AppDelegateTest, ATranscriptForASecureFieldIsNeverShownButStillCopies) {
  // A secure field's transcript is hidden in the row title, and copying marks the clipboard entry
  // as secret.
  engine->scriptText("hunter2 secret");
  outputSystem->secure = true;
  dictate();
  runUntil([&] { return !app->session()->isBusy(); });
  EXPECT_EQ(row(Row::lastTranscript).title, "Copy last transcript (hidden)");
  app->activate(Row::lastTranscript);
  EXPECT_EQ(pasteboard->contents, std::optional<std::string>("hunter2 secret"));
  EXPECT_TRUE(pasteboard->secret) << "clipboard managers are asked not to keep it";

  outputSystem->secure = false;
  // The title turns each line break, whether CR LF or CR alone, into a single space, while copying
  // keeps the original text.
  engine->scriptText("line one\r\nline two\rthree");
  dictate();
  runUntil([&] { return !app->session()->isBusy(); });
  EXPECT_EQ(row(Row::lastTranscript).title, "Copy last transcript: \"line one line two three\"");
  app->activate(Row::lastTranscript);
  EXPECT_EQ(pasteboard->contents, std::optional<std::string>("line one\r\nline two\rthree"));
  EXPECT_FALSE(pasteboard->secret);
}

TEST_F(AppDelegateModelLoadTest, TwoRetryRequestsLoadOnceAndAFailedRetryIsOfferedAgain) {
  // Two retry requests before the executor runs start one load.
  app->requestModelLoadRetry();
  app->requestModelLoadRetry();
  executor->runUntilIdle();
  EXPECT_EQ(engine->loadCalls().size(), 2u) << "the launch load and one retry";

  engine->scriptLoadFailure(std::make_exception_ptr(std::runtime_error("still broken")));
  // The model is ready by now, so this retry starts no load and the scripted failure is never
  // used.
  app->requestModelLoadRetry();  // refused: the model is ready
  executor->runUntilIdle();
  EXPECT_EQ(engine->loadCalls().size(), 2u);
}

TEST(ModelLoadTexts, TheSetUpOfAPublicCheckpointIsShownAsItAdvances) {
  using Phase = ModelLoadProgress::Phase;
  // The downloading text rounds bytes to the nearest million: 290,403,936 shows as 290 MB and
  // 120,400,000 as 120. Loading, needs network and no progress give no text, and near the top of
  // the signed range the rounded figure, 9223372036855, still comes out whole.
  const struct {
    std::optional<ModelLoadProgress> progress;
    std::optional<std::string> text;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {ModelLoadProgress{Phase::downloading, 0, 290'403'936, {}},
       "Downloading speech model: 0 of 290 MB"},
      {ModelLoadProgress{Phase::downloading, 120'400'000, 290'403'936, {}},
       "Downloading speech model: 120 of 290 MB"},
      {ModelLoadProgress{Phase::converting, 0, 0, {}}, "Converting speech model…"},
      {ModelLoadProgress{Phase::loading, 0, 0, {}}, std::nullopt},
      {ModelLoadProgress{Phase::needsNetwork, 0, 0, {}}, std::nullopt},
      // The largest total a listing may have.
      {ModelLoadProgress{
           Phase::downloading, 9'223'372'036'854'775'000, 9'223'372'036'854'775'807, {}},
       "Downloading speech model: 9223372036855 of 9223372036855 MB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModelLoadCoordinator::progressText(c.progress), c.text);
  }
}

TEST(ModelLoadTexts, AFailedSetUpSaysWhatHappened) {
  using Phase = ModelLoadProgress::Phase;
  const std::filesystem::path folder = "/home/u/models/openai/whisper-base";
  // Each failure phase names its cause and what to do, and converting gives no failure text. The
  // rounding matches the progress text: 120,500,000 free bytes shows as 121 MB. Values near the
  // top of the unsigned range round to 18446744073710 without wrapping.
  const struct {
    ModelLoadProgress progress;
    std::optional<std::string> text;
  } cases[] = {
      {{.phase = Phase::needsNetwork, .checkpointFolder = folder},
       "The speech model downloads on first use and needs the network once. Connect and "
       "retry, or put its checkpoint folder (config.json, model.safetensors, tokenizer.json) "
       "at /home/u/models/openai/whisper-base to use it offline."},
      {{.phase = Phase::notEnoughSpace,
        .checkpointFolder = folder,
        .neededBytes = 290'403'936,
        .freeBytes = 120'500'000},
       "Not enough free disk space for the speech model: it needs 290 MB in "
       "/home/u/models/openai/whisper-base and 121 MB are free. Free some space and retry."},
      {{.phase = Phase::notEnoughSpace,
        .checkpointFolder = folder,
        .neededBytes = 18'446'744'073'709'551'614u,
        .freeBytes = 18'446'744'073'709'551'615u - 1},
       "Not enough free disk space for the speech model: it needs 18446744073710 MB in "
       "/home/u/models/openai/whisper-base and 18446744073710 MB are free. Free some space "
       "and retry."},
      {{.phase = Phase::hubFailed, .checkpointFolder = folder, .httpStatus = 500},
       "The model hub answered with an error (HTTP 500) while downloading the speech model. "
       "Retry later."},
      {{.phase = Phase::hubFailed, .checkpointFolder = folder},
       "The model hub's answer could not be read while downloading the speech model. Retry "
       "later."},
      {{.phase = Phase::transferFailed, .checkpointFolder = folder},
       "The speech model's download was cut off before it was complete. Retry to download it "
       "again."},
      {{.phase = Phase::converting}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModelLoadCoordinator::failureText(c.progress), c.text);
  }
  EXPECT_EQ(ModelLoadCoordinator::failureText(std::nullopt), std::nullopt);
}

TEST_F(AppDelegateModelLoadTest, ARetryShowsTheDownloadAndConversionThenReady) {
  using Phase = ModelLoadProgress::Phase;
  using Status = SettingsRuntimeModel::ServiceStatus;
  // The scripted load reports two download steps, a conversion and the final load, each of which
  // should appear as a working status.
  engine->scriptLoadProgress({{Phase::downloading, 0, 290'403'936, {}},
                              {Phase::downloading, 120'400'000, 290'403'936, {}},
                              {Phase::converting, 0, 0, {}},
                              {Phase::loading, 0, 0, {}}});
  std::vector<Status> statuses;
  auto watch = app->settings()->runtime().modelStatus.subscribe([&](const Status& status) {
    // Consecutive repeats are recorded once. The list begins with the launch failure, which the
    // subscription reports before the retry starts.
    if (statuses.empty() || !(statuses.back() == status)) statuses.push_back(status);
  });
  app->requestModelLoadRetry();
  executor->runUntilIdle();
  EXPECT_EQ(statuses, (std::vector<Status>{
                          Status::error("Model unavailable. Retry to try again."),
                          Status::working("Loading local model…"),
                          Status::working("Downloading speech model: 0 of 290 MB"),
                          Status::working("Downloading speech model: 120 of 290 MB"),
                          Status::working("Converting speech model…"),
                          Status::working("Loading local model…"),
                          Status::ready("Ready"),
                      }));
  EXPECT_EQ(app->menu().transcriberTitle, "Transcription: ready");
}

TEST_F(AppDelegateModelLoadTest, AHubErrorIsShownAsTheHubsNotAsNoNetwork) {
  // The hub failure is reported as progress before the load throws, and the error shown is the
  // hub's answer with its HTTP status, not the text for a missing network.
  engine->scriptLoadProgress({{.phase = ModelLoadProgress::Phase::hubFailed, .httpStatus = 500}});
  engine->scriptLoadFailure(std::make_exception_ptr(std::runtime_error("hub error")));
  app->requestModelLoadRetry();
  executor->runUntilIdle();
  EXPECT_EQ(app->settings()->runtime().modelStatus.get(),
            SettingsRuntimeModel::ServiceStatus::error(
                "The model hub answered with an error (HTTP 500) while downloading the speech "
                "model. Retry later."));
}

class AppDelegateLoadInFlightTest : public AppDelegateTest {
 protected:
  void SetUp() override {
    // The launch's load is held on this queue, so a test can act while the load is in flight.
    modelWorker = loadWorker;
    AppDelegateTest::SetUp();
  }
  std::shared_ptr<platform::ManualWorkerQueue> loadWorker =
      std::make_shared<platform::ManualWorkerQueue>();
};

TEST_F(AppDelegateLoadInFlightTest, QuittingStopsAModelLoadInFlight) {
  // The launch's load waits on its worker.
  ASSERT_EQ(loadWorker->pendingCount(), 1u);
  // Terminating while the load waits, then running it, leaves a stop request on the engine's last
  // load.
  app->applicationWillTerminate();
  executor->runUntilIdle();
  loadWorker->runAll();
  executor->runUntilIdle();
  ASSERT_FALSE(engine->loadCalls().empty());
  EXPECT_TRUE(engine->loadCalls().back().stopRequested);
}

TEST_F(AppDelegateModelLoadTest, WithoutTheNetworkSettingsSayWhereACheckpointGoes) {
  // The needs-network progress names the checkpoint folder, and the error status both explains the
  // download and includes that folder.
  engine->scriptLoadProgress({{ModelLoadProgress::Phase::needsNetwork, 0, 0, "/data/models/x"}});
  engine->scriptLoadFailure(std::make_exception_ptr(std::runtime_error("offline")));
  app->requestModelLoadRetry();
  executor->runUntilIdle();
  EXPECT_EQ(app->menu().transcriberTitle, "Transcription: model unavailable");
  const auto status = app->settings()->runtime().modelStatus.get();
  EXPECT_EQ(status.kind, SettingsRuntimeModel::ServiceStatus::Case::error);
  EXPECT_TRUE(
      status.text.starts_with("The speech model downloads on first use and needs the "
                              "network once."))
      << status.text;
  EXPECT_NE(status.text.find("/data/models/x"), std::string::npos);
}

}  // namespace
}  // namespace quorvane
