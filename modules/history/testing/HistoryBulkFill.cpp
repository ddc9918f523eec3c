/*
 * Builds benchmark fixtures: a history database filled by a schema initializer that writes each
 * draft with raw SQL inside the creating transaction, and a fresh folder to hold such databases.
 * Each row also stores lowercased copies of its raw text, final text and application name in the
 * search columns.
 */
#include "modules/history/testing/HistoryBulkFill.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "modules/history/HistorySql.h"

namespace quorvane::testing {

namespace {

// Keeps an absent application name absent, so its search column is bound the same way as the name
// itself.
std::optional<std::string> lowercasedOrNone(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return history::lowercased(*text);
}

}  // namespace

std::unique_ptr<HistoryStore> makeFilledHistoryStore(
    const std::filesystem::path& location, const std::vector<HistoryStore::Draft>& drafts) {
  using history::Value;
  using Text = std::optional<std::string>;
  // Sixteen placeholders: the thirteen shared columns, then the three search columns, in the order
  // the values are bound below.
  const std::string sql = "INSERT INTO entries (" + std::string(HistoryStore::columns) +
                          ", raw_search, final_search, application_search)\n"
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  // Runs only when the database at `location` is created; an existing database is opened as it is,
  // and `drafts` are not written.
  auto fill = [&drafts, &sql](sqlite3* connection) {
    HistoryStore::createSchema(connection);
    for (const auto& draft : drafts) {
      history::execute(
          connection, sql,
          {Value(Text(draft.id.uuidString())), Value(draft.createdAt.time_since_epoch().count()),
           Value(Text(draft.rawText)), Value(Text(draft.finalText)), Value(draft.applicationName),
           Value(draft.bundleIdentifier), Value(draft.language), Value(draft.duration),
           Value(Text(draft.mode)),
           Value(Text(std::string(HistoryStore::rawValue(draft.deliveryResult)))),
           Value(draft.recordingFilename),
           Value(draft.retryOf ? Text(draft.retryOf->uuidString()) : std::nullopt),
           Value(draft.failureSummary), Value(Text(history::lowercased(draft.rawText))),
           Value(Text(history::lowercased(draft.finalText))),
           Value(lowercasedOrNone(draft.applicationName))},
          "Fill history");
    }
  };
  return std::make_unique<HistoryStore>(location, fill);
}

std::filesystem::path makeBenchmarkFolder() {
  const char* base = std::getenv("QV_BENCH_DIR");
  std::string pattern =
      ((base && *base) ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
      "quorvane-bench-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place, so `pattern` becomes the created folder's path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  return pattern;
}

}  // namespace quorvane::testing
