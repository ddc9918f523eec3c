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

}  // namespace quorvane::testing
