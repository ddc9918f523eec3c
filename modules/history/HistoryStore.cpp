/*
 * Stores history entries in SQLite behind an asynchronous API. Each public call forwards to a
 * static coroutine that posts a job to the store's serial queue, where the Database object runs
 * the SQL on its single connection; shared pointers keep the database and the queue alive for the
 * job. Every change runs inside a BEGIN IMMEDIATE transaction. Reads go through decode, which
 * refuses any row that insert could not have produced. Search matches against lowercased copies of
 * the texts stored beside them, so matching is a plain substring test.
 */
#include "modules/history/HistoryStore.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <stop_token>
#include <utility>

#include "modules/history/HistorySql.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/WorkerQueues.h"

namespace quorvane {

namespace {

using history::Statement;
using history::Value;

// Column indexes of a row read with HistoryStore::columns.
enum Column : int {
  // Must follow the order of the names in HistoryStore::columns; decode reads each field by these
  // positions.
  idColumn,
  createdAtColumn,
  rawTextColumn,
  finalTextColumn,
  applicationNameColumn,
  bundleIdentifierColumn,
  languageColumn,
  durationColumn,
  modeColumn,
  deliveryResultColumn,
  recordingFilenameColumn,
  retryOfColumn,
  failureSummaryColumn,
};

// Sixteen placeholders: one for each name in HistoryStore::columns, then raw_search, final_search
// and application_search, bound in that order by insert.
const std::string& insertSql() {
  static const std::string sql = "INSERT INTO entries (" + std::string(HistoryStore::columns) +
                                 ", raw_search, final_search, application_search)\n"
                                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  return sql;
}

// The first parameter is the empty-query test that matches every row; the next three are the same
// lowercased needle. LIMIT is given limit + 1 so that search can tell whether another page exists.
const std::string& searchSql() {
  static const std::string sql =
      "SELECT " + std::string(HistoryStore::columns) +
      " FROM entries\n"
      "WHERE ? = '' OR instr(raw_search, ?) > 0 OR instr(final_search, ?) > 0\n"
      "    OR instr(application_search, ?) > 0\n"
      "ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?";
  return sql;
}

// Rows may hold their identifier in either letter case (the row rules accept both), so every
// lookup by identifier ignores case. The upper- and lower-case forms are looked up through the
// primary key; only an identifier stored in neither needs the scan that NOCASE comparison costs
// (identifiers are ASCII, which is all NOCASE folds).
const std::string& entrySql() {
  static const std::string sql =
      "SELECT " + std::string(HistoryStore::columns) + " FROM entries WHERE id IN (?, ?) LIMIT 1";
  return sql;
}

const std::string& entryInAnyCaseSql() {
  static const std::string sql = "SELECT " + std::string(HistoryStore::columns) +
                                 " FROM entries WHERE id = ? COLLATE NOCASE LIMIT 1";
  return sql;
}

// The identifier's text in upper case (as insert stores it) and in lower case.
std::vector<Value> identifierForms(const platform::Uuid& id) {
  // uuidString gives the form that insert writes; lowering it only changes ASCII letters, since
  // identifier text is ASCII.
  std::string upper = id.uuidString();
  return {Value(std::optional<std::string>(upper)),
          Value(std::optional<std::string>(history::lowercased(upper)))};
}

// Absent stays absent; present text has its ill-formed UTF-8 replaced, matching what reading
// returns.
std::optional<std::string> wellFormed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return history::wellFormedUtf8(*text);
}

std::optional<std::string> lowercased(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return history::lowercased(*text);
}

std::optional<std::string> uuidText(const std::optional<platform::Uuid>& id) {
  if (!id) return std::nullopt;
  return id->uuidString();
}

bool hasType(const Statement& statement, int column, std::initializer_list<int> types) {
  int type = sqlite3_column_type(statement.get(), column);
  return std::find(types.begin(), types.end(), type) != types.end();
}

// Logs and throws invalidDatabase, so one bad row fails the whole read instead of being skipped.
[[noreturn]] void refuseRow() {
  throw history::report(HistoryStore::Error::invalidDatabase());
}

// The row rules: a stored row becomes an entry only when it could have been saved by insert.
HistoryStore::Draft decode(const Statement& row) {
  // Types are checked first, so the reads below never meet a coerced value: required texts must be
  // TEXT, optional texts TEXT or NULL, and the time and duration numbers.
  for (int column : {idColumn, rawTextColumn, finalTextColumn, modeColumn, deliveryResultColumn}) {
    if (!hasType(row, column, {SQLITE_TEXT})) refuseRow();
  }
  for (int column : {applicationNameColumn, bundleIdentifierColumn, languageColumn,
                     recordingFilenameColumn, retryOfColumn, failureSummaryColumn}) {
    if (!hasType(row, column, {SQLITE_TEXT, SQLITE_NULL})) refuseRow();
  }
  for (int column : {createdAtColumn, durationColumn}) {
    if (!hasType(row, column, {SQLITE_INTEGER, SQLITE_FLOAT})) refuseRow();
  }
  double createdAt = sqlite3_column_double(row.get(), createdAtColumn);
  double duration = sqlite3_column_double(row.get(), durationColumn);
  // Mirrors insert's checks on a draft: a non-finite time or duration, or a negative duration, is
  // refused.
  if (!std::isfinite(createdAt) || !std::isfinite(duration) || duration < 0) refuseRow();

  // These columns are known to be TEXT, so value_or only satisfies the type. An unparsable id or
  // an unknown result leaves an empty optional, and the row is refused below.
  auto id = platform::Uuid::parse(history::text(row, idColumn).value_or(""));
  auto deliveryResult =
      HistoryStore::deliveryResult(history::text(row, deliveryResultColumn).value_or(""));
  auto retryText = history::text(row, retryOfColumn);
  std::optional<platform::Uuid> retryOf;
  // A NULL retry_of means no retry; present text that is not a UUID refuses the row instead of
  // dropping the link.
  if (retryText) {
    retryOf = platform::Uuid::parse(*retryText);
    if (!retryOf) refuseRow();
  }
  auto recordingFilename = history::text(row, recordingFilenameColumn);
  if (!id || !deliveryResult || !HistoryStore::isAcceptableRecordingFilename(recordingFilename)) {
    refuseRow();
  }
  return HistoryStore::Draft(
      *id, HistoryStore::Timestamp(std::chrono::duration<double>(createdAt)),
      history::text(row, rawTextColumn).value_or(""),
      history::text(row, finalTextColumn).value_or(""), history::text(row, applicationNameColumn),
      history::text(row, bundleIdentifierColumn), history::text(row, languageColumn), duration,
      history::text(row, modeColumn).value_or(""), *deliveryResult, std::move(recordingFilename),
      retryOf, history::text(row, failureSummaryColumn));
}

// Any exception from resolving the app paths becomes a storage error with ENOENT, logged by
// report.
std::filesystem::path defaultLocation() {
  try {
    return platform::AppPaths::fromEnvironment().historyDatabase();
  } catch (const std::exception&) {
    // No home folder to put the data folder in.
    throw history::report(HistoryStore::Error::storage("Resolve history directory", ENOENT));
  }
}

}  // namespace

// The store's state and its operations. Lives on the store's serial queue: only jobs of that
// queue touch it.
class HistoryStore::Database {
 public:
  Database(Connection connection, bool isEnabled)
      : connection_(std::move(connection)), isEnabled_(isEnabled) {}

  void setEnabled(bool enabled) { isEnabled_ = enabled; }

  // Returns nullopt without writing when the store is disabled or the permission says no; a null
  // permission allows the write.
  std::optional<Entry> insert(const Draft& draft, const WritePermission* permission) {
    if (!isEnabled_) return std::nullopt;
    if (permission != nullptr && !permission->isEnabled()) return std::nullopt;
    double createdAt = draft.createdAt.time_since_epoch().count();
    // The filename is stored unchanged, so it must already be well-formed UTF-8; unlike the other
    // texts it is refused rather than repaired.
    bool filenameIsText =
        !draft.recordingFilename ||
        history::wellFormedUtf8(*draft.recordingFilename) == *draft.recordingFilename;
    if (!std::isfinite(createdAt) || !std::isfinite(draft.duration) || draft.duration < 0 ||
        !filenameIsText || !isAcceptableRecordingFilename(draft.recordingFilename)) {
      throw history::report(Error::invalidDraft());
    }
    // What reading would make of the texts, so that the entry handed back is the one stored.
    Draft stored(draft.id, draft.createdAt, history::wellFormedUtf8(draft.rawText),
                 history::wellFormedUtf8(draft.finalText), wellFormed(draft.applicationName),
                 wellFormed(draft.bundleIdentifier), wellFormed(draft.language), draft.duration,
                 history::wellFormedUtf8(draft.mode), draft.deliveryResult, draft.recordingFilename,
                 draft.retryOf, wellFormed(draft.failureSummary));
    // The order follows insertSql: the columns, then the lowercased search forms of the raw text,
    // the final text and the application name.
    std::vector<Value> values{
        Value(std::optional<std::string>(stored.id.uuidString())),
        Value(createdAt),
        Value(std::optional<std::string>(stored.rawText)),
        Value(std::optional<std::string>(stored.finalText)),
        Value(stored.applicationName),
        Value(stored.bundleIdentifier),
        Value(stored.language),
        Value(stored.duration),
        Value(std::optional<std::string>(stored.mode)),
        Value(std::optional<std::string>(std::string(rawValue(stored.deliveryResult)))),
        Value(stored.recordingFilename),
        Value(uuidText(stored.retryOf)),
        Value(stored.failureSummary),
        Value(std::optional<std::string>(history::lowercased(stored.rawText))),
        Value(std::optional<std::string>(history::lowercased(stored.finalText))),
        Value(lowercased(stored.applicationName)),
    };
    // A duplicate id fails the primary key, so execute throws and the transaction rolls back; the
    // caller gets the error, not nullopt.
    transaction([&] { history::execute(pointer(), insertSql(), values, "Save entry"); });
    return makeEntry(std::move(stored));
  }

  Page search(const std::string& query, std::int64_t offset, std::int64_t limit) {
    // A negative offset becomes 0, and the limit is clamped to 1...100, so a limit of 0 asks for
    // one entry.
    offset = std::max<std::int64_t>(offset, 0);
    limit = std::clamp<std::int64_t>(limit, 1, 100);
    // The query is lowered in the same way as the stored search columns, so matching ignores case;
    // e.g. "Hello" finds a stored "HELLO world".
    std::optional<std::string> needle = history::lowercased(history::wellFormedUtf8(query));
    Statement statement =
        history::prepare(pointer(), searchSql(),
                         {needle, needle, needle, needle, limit + 1, offset}, "Search entries");
    std::vector<Entry> entries;
    while (history::step(statement, "Search entries") == SQLITE_ROW) {
      entries.push_back(makeEntry(decode(statement)));
    }
    std::optional<std::int64_t> nextOffset;
    // An extra row means there is another page: it is dropped and nextOffset is set. E.g. offset
    // 20 and limit 10 fetch up to 11 rows; with 11 the page keeps 10 and nextOffset is 30. The
    // addition is skipped when it would overflow int64, which leaves no next page.
    if (entries.size() > static_cast<std::size_t>(limit)) {
      entries.pop_back();
      if (offset <= std::numeric_limits<std::int64_t>::max() - limit) nextOffset = offset + limit;
    }
    return Page(std::move(entries), nextOffset);
  }

  std::optional<Entry> entry(const platform::Uuid& id) {
    Statement statement =
        history::prepare(pointer(), entrySql(), identifierForms(id), "Read entry");
    // A row that is found but refused by decode throws; it does not fall through to the second
    // query.
    if (history::step(statement, "Read entry") == SQLITE_ROW) return makeEntry(decode(statement));
    Statement anyCase =
        history::prepare(pointer(), entryInAnyCaseSql(),
                         {std::optional<std::string>(id.uuidString())}, "Read entry");
    if (history::step(anyCase, "Read entry") == SQLITE_ROW) return makeEntry(decode(anyCase));
    return std::nullopt;
  }

  bool deleteEntry(const platform::Uuid& id) {
    int removed = 0;
    transaction([&] {
      history::execute(pointer(), "DELETE FROM entries WHERE id IN (?, ?)", identifierForms(id),
                       "Delete entry");
      // sqlite3_changes counts only the rows of the last DELETE, so the fallback runs just when
      // neither exact form matched; both deletes share one transaction.
      removed = sqlite3_changes(pointer());
      if (removed == 0) {
        history::execute(pointer(), "DELETE FROM entries WHERE id = ? COLLATE NOCASE",
                         {std::optional<std::string>(id.uuidString())}, "Delete entry");
        removed = sqlite3_changes(pointer());
      }
    });
    return removed > 0;
  }

  void deleteAll() {
    // Empties the table but keeps the file and its schema; secure_delete, set when the database is
    // opened, overwrites the freed content.
    transaction([&] { history::execute(pointer(), "DELETE FROM entries", {}, "Delete history"); });
  }

 private:
  sqlite3* pointer() const { return connection_.pointer(); }

  // Every change holds the write lock from its start, and a failed change leaves the database as
  // it was.
  template <class Change>
  void transaction(Change change) {
    // IMMEDIATE takes the write lock at the start, so a busy database fails here, after the
    // connection's busy timeout, before anything has changed.
    history::execute(pointer(), "BEGIN IMMEDIATE", {}, "Begin history update");
    try {
      change();
      history::execute(pointer(), "COMMIT", {}, "Commit history update");
    } catch (...) {
      history::rollBack(pointer(), "Roll back history update");
      throw;
    }
  }

  Connection connection_;
  // Read only by insert; reads and deletes still work while the store is disabled.
  bool isEnabled_;
};

// A missing database is built with createSchema.
HistoryStore::HistoryStore(std::optional<std::filesystem::path> databaseURL, bool isEnabled)
    : HistoryStore(std::move(databaseURL), SchemaInitializer(&HistoryStore::createSchema),
                   isEnabled) {}

// An empty initializer falls back to createSchema; a store made this way starts enabled.
HistoryStore::HistoryStore(std::filesystem::path databaseURL, SchemaInitializer schemaInitializer)
    : HistoryStore(std::optional<std::filesystem::path>(std::move(databaseURL)),
                   schemaInitializer ? std::move(schemaInitializer)
                                     : SchemaInitializer(&HistoryStore::createSchema),
                   true) {}

HistoryStore::HistoryStore(std::optional<std::filesystem::path> databaseURL,
                           SchemaInitializer schemaInitializer, bool isEnabled) {
  // The database is opened here on the constructing thread, before the queue exists; openDatabase
  // throws HistoryStore::Error, and then no store is built.
  auto location = databaseURL ? std::move(*databaseURL) : defaultLocation();
  database_ =
      std::make_shared<Database>(history::openDatabase(location, schemaInitializer), isEnabled);
  queue_ = std::make_shared<platform::SerialQueue>();
}

HistoryStore::~HistoryStore() = default;

HistoryStore::Entry HistoryStore::makeEntry(Draft record) {
  return Entry(std::move(record));
}

// Runs as a queue job like the other operations, so isEnabled_ is only touched from queue jobs.
platform::Task<void> HistoryStore::setEnabled(bool enabled) {
  return setEnabledOn(database_, queue_, enabled);
}

platform::Task<std::optional<HistoryStore::Entry>> HistoryStore::insert(
    Draft draft, std::shared_ptr<WritePermission> permission) {
  return insertOn(database_, queue_, std::move(draft), std::move(permission));
}

platform::Task<HistoryStore::Page> HistoryStore::search(std::string query, std::int64_t offset,
                                                        std::int64_t limit) {
  return searchOn(database_, queue_, std::move(query), offset, limit);
}

platform::Task<std::optional<HistoryStore::Entry>> HistoryStore::entry(platform::Uuid id) {
  return entryOn(database_, queue_, id);
}

platform::Task<bool> HistoryStore::deleteEntry(platform::Uuid id) {
  return deleteEntryOn(database_, queue_, id);
}

platform::Task<void> HistoryStore::deleteAll() {
  return deleteAllOn(database_, queue_);
}

// Each awaiter is a named local: g++ 12 relocates temporaries of a co_await expression into the
// coroutine frame bit by bit, which breaks the strings that the jobs carry.
//
// A change, once handed to the queue, always runs to its end; its caller waits for it even when
// cancelled meanwhile, so that it hears whether the change happened. Reads give up the wait on
// cancellation.

platform::Task<void> HistoryStore::setEnabledOn(std::shared_ptr<Database> database,
                                                std::shared_ptr<platform::WorkerQueue> queue,
                                                bool enabled) {
  // The database is captured by shared pointer, which keeps it alive until the job runs even if
  // the store is destroyed first.
  auto job =
      platform::runOn(std::move(queue), [database, enabled] { database->setEnabled(enabled); });
  co_await job;
}

platform::Task<std::optional<HistoryStore::Entry>> HistoryStore::insertOn(
    std::shared_ptr<Database> database, std::shared_ptr<platform::WorkerQueue> queue, Draft draft,
    std::shared_ptr<WritePermission> permission) {
  // A cancelled caller adds nothing; a cancellation after this point no longer stops the insert.
  bool cancelled = co_await platform::isCancelled();
  // A caller that is already cancelled gets nullopt, the same answer as from a disabled store.
  if (cancelled) co_return std::nullopt;
  // The draft and the permission are captured by value, so the job does not depend on the
  // coroutine's frame; the stop token is not used.
  std::function<std::optional<Entry>(std::stop_token)> work = [database, draft,
                                                               permission](std::stop_token) {
    return database->insert(draft, permission.get());
  };
  auto job = platform::runStoppable(std::move(queue), std::move(work));
  auto entry = co_await job;
  co_return entry;
}

platform::Task<HistoryStore::Page> HistoryStore::searchOn(
    std::shared_ptr<Database> database, std::shared_ptr<platform::WorkerQueue> queue,
    std::string query, std::int64_t offset, std::int64_t limit) {
  // The query is captured by value, so the job owns its text while it waits in the queue.
  auto job = platform::runOn(std::move(queue), [database, query, offset, limit] {
    return database->search(query, offset, limit);
  });
  auto page = co_await job;
  co_return page;
}

platform::Task<std::optional<HistoryStore::Entry>> HistoryStore::entryOn(
    std::shared_ptr<Database> database, std::shared_ptr<platform::WorkerQueue> queue,
    platform::Uuid id) {
  auto job = platform::runOn(std::move(queue), [database, id] { return database->entry(id); });
  auto entry = co_await job;
  co_return entry;
}

platform::Task<bool> HistoryStore::deleteEntryOn(std::shared_ptr<Database> database,
                                                 std::shared_ptr<platform::WorkerQueue> queue,
                                                 platform::Uuid id) {
  std::function<bool(std::stop_token)> work = [database, id](std::stop_token) {
    return database->deleteEntry(id);
  };
  auto job = platform::runStoppable(std::move(queue), std::move(work));
  // false when no row matched in either letter case.
  bool removed = co_await job;
  co_return removed;
}

platform::Task<void> HistoryStore::deleteAllOn(std::shared_ptr<Database> database,
                                               std::shared_ptr<platform::WorkerQueue> queue) {
  std::function<void(std::stop_token)> work = [database](std::stop_token) {
    database->deleteAll();
  };
  auto job = platform::runStoppable(std::move(queue), std::move(work));
  co_await job;
}

}  // namespace quorvane
