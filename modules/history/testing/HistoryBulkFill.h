#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "modules/history/HistoryStore.h"

namespace quorvane::testing {

// Creates the database at `location` holding `drafts`, all written in the creating transaction
// (far faster than one insert each), and opens it.
std::unique_ptr<HistoryStore> makeFilledHistoryStore(
    const std::filesystem::path& location, const std::vector<HistoryStore::Draft>& drafts);

// A fresh folder for a benchmark's database, under $QV_BENCH_DIR when set (to measure on a
// chosen file system), else under the system's temporary folder.
std::filesystem::path makeBenchmarkFolder();

}  // namespace quorvane::testing
