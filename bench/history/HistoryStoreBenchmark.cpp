// The history store on a database of 100 000 entries: the cost of one insert, how long the first
// page of a search takes, what opening costs now that it runs the full integrity check (with
// both checks alone for comparison), and reading or deleting one entry by an identifier compared
// without regard to letter case. Set QV_BENCH_DIR to put the database on a given file system.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "modules/history/HistoryStore.h"
#include "modules/history/testing/HistoryBulkFill.h"
#include "modules/history/testing/HistoryDrafts.h"
#include "modules/history/testing/TaskRunner.h"

namespace {

using quorvane::HistoryStore;
using quorvane::testing::makeRecordingFilename;
using quorvane::testing::secondsSince1970;
using quorvane::testing::TaskRunner;
namespace fs = std::filesystem;

constexpr int entryCount = 100'000;
// One entry in 32 holds the searched word: the first page of 100 matches lies in the newest
// 3 200 entries.
constexpr int matchEvery = 32;

struct Fixture {
  Fixture() {
    folder = quorvane::testing::makeBenchmarkFolder();
    store = std::make_unique<HistoryStore>(folder / "history.sqlite3");
  }
  ~Fixture() {
    store.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  HistoryStore::Draft draft(int index) const {
    std::string text = "Dictation number " + std::to_string(index) +
                       ": please send the quarterly report to the team before Friday";
    if (index % matchEvery == 0) text += " about the Lighthouse project";
    return HistoryStore::Draft(platform::Uuid::random(), secondsSince1970(1'700'000'000.0 + index),
                               text, text, index % 3 == 0 ? "TextEdit" : "Mail", "com.example.app",
                               "en", 3.5, "pushToTalk",
                               HistoryStore::DeliveryResult::pasteDispatched,
                               makeRecordingFilename(), std::nullopt, std::nullopt);
  }

  void fill() {
    for (; filled < entryCount; ++filled) {
      auto entry = runner.run(store->insert(draft(filled), nullptr));
      if (filled == entryCount / 2 && entry) middle = entry->id();
    }
  }

  fs::path folder;
  std::unique_ptr<HistoryStore> store;
  TaskRunner runner;
  int filled = 0;
  platform::Uuid middle = platform::Uuid::random();
};

Fixture& fixture() {
  static Fixture shared;
  return shared;
}

void insertEntries(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int before = f.filled;
    f.fill();
    std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    if (f.filled > before) state.counters["us_per_entry"] = spent.count() / (f.filled - before);
  }
}
BENCHMARK(insertEntries)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void searchFirstPage(benchmark::State& state, std::string query) {
  auto& f = fixture();
  f.fill();
  std::size_t found = 0;
  for (auto _ : state) {
    auto page = f.runner.run(f.store->search(query, 0, 100));
    found = page.entries.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["entries_on_page"] = static_cast<double>(found);
}
BENCHMARK_CAPTURE(searchFirstPage, fewPercentMatch, std::string("lighthouse"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(searchFirstPage, everything, std::string())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(searchFirstPage, noMatch, std::string("zeppelin"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

void openExistingHistory(benchmark::State& state) {
  auto& f = fixture();
  f.fill();
  for (auto _ : state) {
    HistoryStore opened(f.folder / "history.sqlite3");
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(openExistingHistory)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// One check alone, on its own read-only connection.
void checkPragma(benchmark::State& state, std::string pragma) {
  auto& f = fixture();
  f.fill();
  sqlite3* connection = nullptr;
  std::string path = (f.folder / "history.sqlite3").string();
  if (sqlite3_open_v2(path.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(connection);
    state.SkipWithError("cannot open the database");
    return;
  }
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(connection, pragma.c_str(), -1, &statement, nullptr);
    if (sqlite3_step(statement) != SQLITE_ROW ||
        std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) != "ok") {
      state.SkipWithError("the check failed");
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(connection);
}
BENCHMARK_CAPTURE(checkPragma, quickCheck, std::string("PRAGMA quick_check"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(checkPragma, integrityCheck, std::string("PRAGMA integrity_check"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void readEntry(benchmark::State& state, bool stored) {
  auto& f = fixture();
  f.fill();
  platform::Uuid id = stored ? f.middle : platform::Uuid::random();
  for (auto _ : state) benchmark::DoNotOptimize(f.runner.run(f.store->entry(id)));
}
BENCHMARK_CAPTURE(readEntry, stored, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(readEntry, notStored, false)->Unit(benchmark::kMillisecond)->UseRealTime();

// The slow case of a delete: an identifier that is not stored misses the primary key in both
// spellings and is then looked for by a scan of every row. The table stays as it was for the
// next iteration.
void deleteEntry(benchmark::State& state) {
  auto& f = fixture();
  f.fill();
  platform::Uuid id = platform::Uuid::random();
  for (auto _ : state) benchmark::DoNotOptimize(f.runner.run(f.store->deleteEntry(id)));
}
BENCHMARK(deleteEntry)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
