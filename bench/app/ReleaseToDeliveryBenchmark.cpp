/*
 * Times a real AppDelegate wired to fakes from the push-to-talk release until the output layer is
 * first asked about the target. Main-thread work posted to the manual executor runs only when the
 * benchmark drains it. The virtual clock's timers fire only when the benchmark advances it. Each
 * iteration does the press and feeds audio with timing paused. It then times the release until the
 * first isSecure call on the scripted output system. Untimed, it finishes the dictation and
 * empties the recordings folder. The sorted latencies give the percentile counters.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "app/shell/AppDelegate.h"
#include "modules/feedback/TaskFeedbackScheduler.h"
#include "modules/feedback/testing/FakeFeedbackWindow.h"
#include "modules/feedback/testing/RecordingFeedbackCollaborators.h"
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
#include "platform/foundation/testing/TemporaryFolder.h"

namespace quorvane {
namespace {

using Clock = std::chrono::steady_clock;

// Snapshot collaborator that completes at once with the passthrough snapshot.
platform::Task<PersonalizationCoordinator::Snapshot> passthrough() {
  co_return PersonalizationCoordinator::Snapshot::passthrough();
}

// The time the application itself takes from the push-to-talk release until the finished text
// is handed to the text output: the recording's stop and WAV write (two seconds of audio), the
// transcription run around a transcriber that answers at once, personalization and the start of
// the delivery. Target: p95 at most 30 ms. Reported as "p50_ms" and "p95_ms".
void ReleaseToDelivery(benchmark::State& state) {
  platform::ScopedLogCapture quiet;
  platform::testing::TemporaryFolder folder;
  auto executor = std::make_shared<platform::ManualExecutor>();
  auto clock = std::make_shared<platform::VirtualClock>(executor);
  auto worker = std::make_shared<platform::InlineWorkerQueue>();
  auto audio = std::make_shared<testing::FakeAudioEngineDriver>(executor);
  audio->devices = {{"builtin", "Built-in"}};
  auto recorder =
      Recorder::create(std::make_shared<testing::FakeMicrophonePermissionProvider>(executor), audio,
                       folder / "recordings", {executor, worker, clock});
  auto hotkeyPermission = std::make_shared<FakePermissionProvider::State>();
  // Input monitoring is reported as granted, so the registry's permission check passes.
  hotkeyPermission->status = InputMonitoringStatus::granted;
  auto hotkeys = HotkeyRegistry::create(std::make_unique<FakePermissionProvider>(hotkeyPermission),
                                        std::make_shared<FakeHotkeyOperatingSystem>());
  auto outputSystem = std::make_shared<ScriptedOutputOperatingSystem>();
  // The focused target the scripted output system hands back when the output captures one.
  outputSystem->capturedTarget =
      TextOutputTarget(7, "org.example.editor", "Editor", ScriptedOutputOperatingSystem::element(1),
                       std::nullopt, 7);
  auto output = std::make_shared<TextOutput>(outputSystem, executor);
  auto overlay = DictationFeedbackController::create(
      DictationFeedbackController::Position::bottom, false, true,
      std::make_shared<TaskFeedbackScheduler>(executor, clock),
      std::make_shared<testing::FakeFeedbackWindow>(),
      std::make_shared<testing::RecordingSoundPlayer>());
  auto store = std::make_shared<SettingsStore>(std::make_shared<platform::InMemoryDefaults>());
  store->setSaveTranscriptHistory(false);
  auto engine = std::make_shared<testing::FakeDaziviziDriver>();
  const platform::TaskEnvironment tasks{executor, worker};
  const std::filesystem::path recordings = folder / "recordings";
  const std::filesystem::path history = folder / "history.sqlite3";
  AppDelegate::Collaborators collaborators{
      .tasks = tasks,
      .clock = clock,
      .hotkeys = hotkeys,
      .recorder = recorder,
      .output = output,
      .feedbackController = overlay,
      .makeFeedbackController = {},
      .lifecycle = nullptr,
      .makeHistoryServices = {},
      .makeSettings =
          [&](SettingsBridge::CoreQueries core) {
            return SettingsBridge::create(
                recorder, hotkeys, output, std::move(core),
                {.main = executor, .tasks = tasks, .recordingsDirectory = recordings}, store);
          },
      .makeTranscriber =
          [&] { return DaziviziTranscriber::create(tasks, engine, "bench", folder / "models"); },
      .openHistoryStore = [&] { return std::make_shared<HistoryStore>(history); },
      .snapshot = passthrough,
  };
  // Launch, then drain the executor, so all work posted during launch has run before the first
  // press.
  auto app = AppDelegate::create(std::move(collaborators), {});
  app->applicationDidFinishLaunching();
  executor->runUntilIdle();

  std::optional<Clock::time_point> handedOver;
  // The first isSecure query in an iteration marks the handover; later calls find handedOver set
  // and change nothing.
  outputSystem->onCall(ScriptedOutputOperatingSystem::Operation::isSecure, [&] {
    if (!handedOver) handedOver = Clock::now();
  });

  std::vector<double> latencies;
  for (auto _ : state) {
    // The press and the audio fed to the recording run with timing paused, so only the release
    // onward is measured.
    state.PauseTiming();
    app->handlePress();
    executor->runUntilIdle();
    audio->deliverFrames(4800, 0.2f, 20);
    executor->runUntilIdle();
    // Cleared after the setup work, so a query made before the release cannot count as the
    // handover.
    handedOver.reset();
    state.ResumeTiming();

    const auto released = Clock::now();
    app->handleRelease();
    while (!handedOver) executor->runUntilIdle();
    // The time from the release to the first isSecure call, in milliseconds as a double.
    latencies.push_back(std::chrono::duration<double, std::milli>(*handedOver - released).count());

    state.PauseTiming();
    // The rest of the dictation (the clipboard's restoration) before the next one.
    while (app->session()->isBusy()) {
      executor->runUntilIdle();
      if (const auto next = executor->nextDeadline()) executor->advance(*next - executor->now());
    }
    // Removes each iteration's WAV file, so the folder does not grow over the 200 runs.
    for (const auto& entry : std::filesystem::directory_iterator(recordings))
      std::filesystem::remove(entry.path());
    state.ResumeTiming();
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    // Nearest-rank pick: index floor(share × n), clamped to n − 1. With 200 samples, p50 is
    // element 100 and p95 is element 190.
    const auto at = [&](double share) {
      return latencies[std::min(
          latencies.size() - 1,
          static_cast<std::size_t>(share * static_cast<double>(latencies.size())))];
    };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p95_ms"] = at(0.95);
  }
}
BENCHMARK(ReleaseToDelivery)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane
