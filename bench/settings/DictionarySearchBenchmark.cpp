// The Dictionary section of the Settings window over a dictionary of 1 000 words: the time from a
// keystroke in its search field to the section drawn with the rows that match (the model's
// filter, the section's redraw and the painting of what the list shows). Every keystroke alternates
// with its undoing, so that each one changes the search.
//
// Judged against one frame at 60 Hz (16 ms, printed as budget_ms); the reference measured in the
// same run is the section painted once more with nothing changed.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPixmap>
#include <nlohmann/json.hpp>

#include "app/editors/PersonalizationEditorModels.h"
#include "app/qt/PersonalizationSectionWidget.h"
#include "app/qt/PersonalizationSettingsView.h"
#include "platform/foundation/ManualExecutor.h"
#include "platform/foundation/Uuid.h"
#include "platform/foundation/WorkerQueues.h"
#include "platform/foundation/testing/FileTesting.h"
#include "platform/foundation/testing/TemporaryFolder.h"

namespace {

using quorvane::DictionaryStore;

constexpr int kWords = 1'000;
constexpr double kFrameBudgetMs = 16.0;

// Words as a user collects them: a name with two or three spoken aliases each.
std::string dictionaryDocument() {
  const char* stems[] = {"Lumen", "Quorvane", "Kestrel", "Marlow", "Tannery", "Ostrava",
                         "Velde", "Brisket",  "Caldera", "Nimbus", "Orchid",  "Pallas"};
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < kWords; ++i) {
    const std::string stem = stems[i % std::size(stems)];
    const std::string number = std::to_string(i);
    nlohmann::json aliases = {stem + " " + number, "the " + stem + " number " + number};
    if (i % 3 == 0) aliases.push_back(stem + " project " + number);
    items.push_back({{"aliases", aliases},
                     {"id", platform::Uuid::random().uuidString()},
                     {"isEnabled", i % 7 != 0},
                     {"preferred", stem + number}});
  }
  return nlohmann::json{{"items", items}, {"version", 1}}.dump();
}

struct Fixture {
  Fixture() {
    const auto path = folder / "dictionary.json";
    platform::testing::writeFile(path, dictionaryDocument());
    model = quorvane::makeDictionaryEditorModel({executor, worker}, nullptr, [path] {
      return std::make_shared<DictionaryStore>(path,
                                               std::make_shared<platform::InlineWorkerQueue>());
    });
    view = std::make_unique<quorvane::DictionarySettingsView>(model);
    view->setAttribute(Qt::WA_DontShowOnScreen);
    view->resize(560, 460);
    view->show();
    executor->runUntilIdle();
    settle();
    if (model->items().size() != kWords) std::abort();
  }

  // Turns the event loop until the section has drawn what the model holds.
  void settle() {
    executor->runUntilIdle();
    QApplication::processEvents();
    QApplication::processEvents();
  }

  platform::testing::TemporaryFolder folder;
  std::shared_ptr<platform::ManualExecutor> executor = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<platform::InlineWorkerQueue> worker =
      std::make_shared<platform::InlineWorkerQueue>();
  std::shared_ptr<quorvane::DictionaryEditorModel> model;
  std::unique_ptr<quorvane::DictionarySettingsView> view;
};

// The view must go before the application object does, so main ends the fixture itself rather
// than leaving it to static destruction after QApplication is gone.
std::unique_ptr<Fixture>& fixtureSlot() {
  static std::unique_ptr<Fixture> shared;
  return shared;
}

Fixture& fixture() {
  auto& shared = fixtureSlot();
  if (!shared) shared = std::make_unique<Fixture>();
  return *shared;
}

void sendKey(QWidget* target, Qt::Key key, const QString& text) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QApplication::sendEvent(target, &release);
}

// With `typed` in the search field, types `key` and takes it back in turn, timing each keystroke
// up to the section painted.
void keystrokeToListDrawn(benchmark::State& state, std::string typed, char key) {
  auto& f = fixture();
  QLineEdit* search = f.view->section()->searchField();
  search->setFocus();
  search->setText(QString::fromStdString(typed));
  f.model->setSearchText(typed);
  f.settle();
  bool typing = true;
  std::size_t shown = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (typing) {
      sendKey(search, static_cast<Qt::Key>(key), QString(QChar(key)));
    } else {
      sendKey(search, Qt::Key_Backspace, {});
    }
    f.settle();
    const QPixmap drawn = f.view->grab();
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(spent.count());
    benchmark::DoNotOptimize(drawn);
    if (typing) shown = f.model->filteredItems().size();
    typing = !typing;
  }
  if (f.model->searchText() != typed)
    state.SkipWithError("the keystrokes did not reach the search");
  state.counters["rows_after_key"] = static_cast<double>(shown);
  state.counters["budget_ms"] = kFrameBudgetMs;
}
// All 1 000 words listed, then the sixth or so that a first letter leaves, and back.
BENCHMARK_CAPTURE(keystrokeToListDrawn, firstLetter, std::string(), 'k')
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
// A word being narrowed: the words of one stem, then those that one more digit leaves, and back.
BENCHMARK_CAPTURE(keystrokeToListDrawn, narrowing, std::string("lumen"), '1')
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

// The reference: the same section painted once more with nothing changed, the floor under which
// no keystroke can draw.
void unchangedSectionPainted(benchmark::State& state) {
  auto& f = fixture();
  f.model->setSearchText("");
  f.view->section()->searchField()->clear();
  f.settle();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    f.view->update();
    f.settle();
    const QPixmap drawn = f.view->grab();
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(spent.count());
    benchmark::DoNotOptimize(drawn);
  }
}
BENCHMARK(unchangedSectionPainted)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20)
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
