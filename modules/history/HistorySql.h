#pragma once

// The history store's SQLite plumbing: the connection, the statement runner and the text
// helpers shared by writing and reading. Internal to the history module.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "modules/history/HistoryStore.h"

namespace quorvane {

// One SQLite connection, closed when its owner lets go of it.
class HistoryStore::Connection {
 public:
  explicit Connection(sqlite3* pointer) : pointer_(pointer) {}
  ~Connection() {
    if (pointer_ != nullptr) sqlite3_close_v2(pointer_);
  }
  Connection(Connection&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* pointer() const { return pointer_; }

 private:
  sqlite3* pointer_;
};

namespace history {

// One statement parameter: text (absent binds NULL), real or integer.
using Value = std::variant<std::optional<std::string>, double, std::int64_t>;

// A prepared statement, finished on every way out.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* pointer) : pointer_(pointer) {}
  ~Statement() { sqlite3_finalize(pointer_); }
  Statement(Statement&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* get() const { return pointer_; }

 private:
  sqlite3_stmt* pointer_;
};

// Logs the error's description and hands the error back for throwing.
HistoryStore::Error report(HistoryStore::Error error);

// Compiles `sql` and binds `values` to its parameters 1, 2, 3, ...; throws a storage error under
// `operation`.
Statement prepare(sqlite3* connection, std::string_view sql, const std::vector<Value>& values,
                  std::string_view operation);
// SQLITE_ROW or SQLITE_DONE; any other result throws a storage error under `operation`.
int step(const Statement& statement, std::string_view operation);
// Runs `sql` to its end, stepping over any rows it returns.
void execute(sqlite3* connection, std::string_view sql, const std::vector<Value>& values,
             std::string_view operation);
// Runs ROLLBACK after a failed change. Its own failure is only logged, so that the failure that
// caused it is the one thrown.
void rollBack(sqlite3* connection, std::string_view operation);
// A column's text, or absent for NULL; ill-formed UTF-8 reads as U+FFFD.
std::optional<std::string> text(const Statement& statement, int column);

// Opens the database at `location`, validating an existing file read-only first or building a
// missing one with `schemaInitializer`, and returns the store's read-write connection. Throws
// HistoryStore::Error.
HistoryStore::Connection openDatabase(const std::filesystem::path& location,
                                      const HistoryStore::SchemaInitializer& schemaInitializer);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string wellFormedUtf8(std::string_view text);
// The Unicode default lower-case mapping of the whole text, the same in every locale.
std::string lowercased(std::string_view text);

}  // namespace history
}  // namespace quorvane
