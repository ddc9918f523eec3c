// The history store on a database of 100 000 entries: the cost of one insert, how long the first
// page of a search takes, what opening costs now that it runs the full integrity check (with
// both checks alone for comparison), and reading or deleting one entry by an identifier compared
// without regard to letter case. Set QV_BENCH_DIR to put the database on a given file system.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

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

// The database is created holding every entry in one transaction: filling it with one durable
// insert each would take minutes before the first figure.
struct Fixture {
  Fixture() {
    folder = quorvane::testing::makeBenchmarkFolder();
    std::vector<HistoryStore::Draft> drafts;
    drafts.reserve(entryCount);
    for (int index = 0; index < entryCount; ++index) drafts.push_back(draft(index));
    middle = drafts[entryCount / 2].id;
    store = quorvane::testing::makeFilledHistoryStore(folder / "history.sqlite3", drafts);
  }
  ~Fixture() {
    store.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  static HistoryStore::Draft draft(int index) {
    std::string text = "Dictation number " + std::to_string(index) +
                       ": please send the quarterly report to the team before Friday";
    if (index % matchEvery == 0) text += " about the Lighthouse project";
    return HistoryStore::Draft(platform::Uuid::random(), secondsSince1970(1'700'000'000.0 + index),
                               text, text, index % 3 == 0 ? "TextEdit" : "Mail", "com.example.app",
                               "en", 3.5, "pushToTalk",
                               HistoryStore::DeliveryResult::pasteDispatched,
                               makeRecordingFilename(), std::nullopt, std::nullopt);
  }

  fs::path folder;
  std::unique_ptr<HistoryStore> store;
  TaskRunner runner;
  int inserted = entryCount;
  platform::Uuid middle = platform::Uuid::random();
};

Fixture& fixture() {
  static Fixture shared;
  return shared;
}

// One durable insert into the full database, each its own transaction as in use.
void insertEntry(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.runner.run(f.store->insert(Fixture::draft(f.inserted), nullptr)));
    ++f.inserted;
  }
}
BENCHMARK(insertEntry)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void searchFirstPage(benchmark::State& state, std::string query) {
  auto& f = fixture();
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
  platform::Uuid id = platform::Uuid::random();
  for (auto _ : state) benchmark::DoNotOptimize(f.runner.run(f.store->deleteEntry(id)));
}
BENCHMARK(deleteEntry)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
