/*
 * Helpers shared by the history-store tests: short aliases for the store types, a gtest printer
 * for store errors, and a small wrapper over a raw SQLite connection for seeding fixtures and
 * reading tables behind the store. RawDatabase owns its connection from construction to
 * destruction. It turns every open, exec or prepare failure into std::runtime_error carrying the
 * path or SQL plus SQLite's message. rows() returns every value as text, so tests compare plain
 * strings; folderContents gives a sorted listing of a folder.
 */
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "modules/history/HistoryStore.h"
#include "modules/history/testing/HistoryDrafts.h"
#include "modules/history/testing/TaskRunner.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/testing/TemporaryFolder.h"

namespace quorvane::testing {

using Store = HistoryStore;
using Draft = HistoryStore::Draft;
using DeliveryResult = HistoryStore::DeliveryResult;

}  // namespace quorvane::testing

namespace quorvane {
// Lets gtest print a store error by its description in failure messages; it sits in the error's
// own namespace so argument-dependent lookup finds it.
inline void PrintTo(const HistoryStore::Error& error, std::ostream* out) {
  *out << error.description();
}
}  // namespace quorvane

namespace quorvane::testing {

// Raw SQLite access to a database file, for building fixtures and looking behind the store.
class RawDatabase {
 public:
  // Opens an existing file read-write, and with create set also creates a missing one. SQLite
  // usually hands back a handle even on failure, so the message is read from it before it is
  // closed and the error thrown.
  explicit RawDatabase(const std::filesystem::path& path, bool create = false) {
    int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      std::string message = sqlite3_errmsg(db_);
      sqlite3_close(db_);
      throw std::runtime_error("cannot open " + path.string() + ": " + message);
    }
  }
  ~RawDatabase() { sqlite3_close(db_); }
  // Not copyable, because two copies would both close the same connection.
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  // Runs one or more statements whose rows are not needed; SQLite's error text is freed before
  // throwing, and a missing message becomes "unknown".
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = error ? error : "unknown";
      sqlite3_free(error);
      throw std::runtime_error(sql + ": " + message);
    }
  }

  // Every row of `sql`, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    // Only the first statement in sql is prepared; any text after it is ignored.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    std::vector<std::vector<std::string>> result;
    // Collects rows until sqlite3_step returns anything other than SQLITE_ROW; only a failed
    // prepare throws.
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const auto* text = sqlite3_column_text(statement, i);
        row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      result.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return result;
  }

  std::string single(const std::string& sql) {
    auto all = rows(sql);
    // Throws when the query yields no row, or a row with no columns, for example a WHERE that
    // matches nothing. Otherwise it returns the first column of the first row and ignores the
    // rest.
    if (all.empty() || all.front().empty()) throw std::runtime_error(sql + ": no row");
    return all.front().front();
  }

  // Raw handle for SQLite calls the wrapper does not cover; it stays owned by this object and must
  // not be closed by the caller.
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Names of everything in `folder`.
inline std::vector<std::string> folderContents(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    names.push_back(item.path().filename().string());
  }
  // directory_iterator gives no fixed order, so the names are sorted to make comparisons with
  // expected lists stable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quorvane::testing
