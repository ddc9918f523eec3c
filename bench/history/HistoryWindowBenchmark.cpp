// The History window on a history of 100 000 entries: the time from a search keystroke, once its
// delay has passed, to the first page drawn in the window (the store's query, the model applying
// the page and the window redrawing its list and detail pane). Set QV_BENCH_DIR to put the
// database on a given file system.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <QApplication>

#include "app/history/HistoryViewModel.h"
#include "app/qt/HistoryWindow.h"
#include "modules/history/testing/HistoryBulkFill.h"
#include "modules/history/testing/HistoryDrafts.h"
#include "platform/foundation/ManualExecutor.h"
#include "platform/foundation/WorkerQueues.h"

namespace {

using quorvane::HistoryStore;
using quorvane::HistoryViewModel;
namespace fs = std::filesystem;

constexpr int entryCount = 100'000;
// One entry in 32 holds the searched word: the first page of 100 matches lies in the newest
// 3 200 entries.
constexpr int matchEvery = 32;

struct Fixture {
  Fixture() {
    folder = quorvane::testing::makeBenchmarkFolder();
    fs::create_directory(folder / "recordings");
    std::vector<HistoryStore::Draft> drafts;
    drafts.reserve(entryCount);
    for (int i = 0; i < entryCount; ++i) {
      std::string text = "Dictation number " + std::to_string(i) +
                         ": please send the quarterly report to the team before Friday";
      if (i % matchEvery == 0) text += " about the Lighthouse project";
      drafts.emplace_back(platform::Uuid::random(),
                          quorvane::testing::secondsSince1970(1'700'000'000.0 + i), text, text,
                          i % 3 == 0 ? "TextEdit" : "Mail", "com.example.app", "en", 3.5,
                          "pushToTalk", HistoryStore::DeliveryResult::pasteDispatched,
                          quorvane::testing::makeRecordingFilename(), std::nullopt, std::nullopt);
    }
    quorvane::testing::makeFilledHistoryStore(folder / "history.sqlite3", drafts);
    const fs::path database = folder / "history.sqlite3";
    model = HistoryViewModel::create(
        {{executor, std::make_shared<platform::InlineWorkerQueue>()},
         nullptr,
         nullptr,
         {},
         nullptr},
        [database] { return std::make_shared<HistoryStore>(database); }, folder / "recordings",
        [] { return true; }, nullptr);
    window = std::make_unique<quorvane::HistoryWindow>(model);
    window->setAttribute(Qt::WA_DontShowOnScreen);
    window->show();
  }
  ~Fixture() {
    window.reset();
    model.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  fs::path folder;
  std::shared_ptr<platform::ManualExecutor> executor = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<HistoryViewModel> model;
  std::unique_ptr<quorvane::HistoryWindow> window;
};

// The window must go before the application object does, so main ends the fixture itself
// rather than leaving it to static destruction after QApplication is gone.
std::unique_ptr<Fixture>& fixtureSlot() {
  static std::unique_ptr<Fixture> shared;
  return shared;
}

Fixture& fixture() {
  auto& shared = fixtureSlot();
  if (!shared) shared = std::make_unique<Fixture>();
  return *shared;
}

// Types `query` (alternating with a neighbour, so that every keystroke changes the text), lets the
// delay pass on virtual time, and times the rest up to the window drawn with the first page.
void keystrokeToFirstPage(benchmark::State& state, std::string query) {
  auto& f = fixture();
  std::size_t shown = 0;
  bool alternate = false;
  for (auto _ : state) {
    const std::string text = alternate ? query + " " : query;
    alternate = !alternate;
    f.model->setSearchText(text);
    f.executor->runUntilIdle();
    const auto start = std::chrono::steady_clock::now();
    f.executor->advance(HistoryViewModel::searchDelay);
    while (f.model->isLoading()) f.executor->runUntilIdle();
    f.window->render();
    QApplication::processEvents();
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(spent.count());
    shown = f.model->entries().size();
  }
  state.counters["entries_on_page"] = static_cast<double>(shown);
}
BENCHMARK_CAPTURE(keystrokeToFirstPage, fewPercentMatch, std::string("lighthouse"))
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(keystrokeToFirstPage, everyEntryMatches, std::string("dictation"))
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(keystrokeToFirstPage, noMatch, std::string("zeppelin"))
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fixtureSlot().reset();
  return 0;
}
