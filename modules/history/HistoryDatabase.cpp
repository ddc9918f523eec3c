// Opening the history database: validating an existing file read-only, or building a missing one
// under a pending name and linking it into place.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "modules/history/HistorySql.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Uuid.h"

namespace quorvane {

namespace history {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view createTable =
    "CREATE TABLE entries (\n"
    "    id TEXT PRIMARY KEY NOT NULL, created_at REAL NOT NULL,\n"
    "    raw_text TEXT NOT NULL, final_text TEXT NOT NULL,\n"
    "    application_name TEXT, bundle_identifier TEXT, language TEXT,\n"
    "    duration REAL NOT NULL CHECK(duration >= 0), mode TEXT NOT NULL,\n"
    "    delivery_result TEXT NOT NULL CHECK(delivery_result IN\n"
    "        ('inserted', 'pasteDispatched', 'copied', 'failed', 'cancelled')),\n"
    "    recording_filename TEXT, retry_of TEXT, failure_summary TEXT,\n"
    "    raw_search TEXT NOT NULL, final_search TEXT NOT NULL, application_search TEXT\n"
    ")";
constexpr std::string_view createIndex =
    "CREATE INDEX entries_newest ON entries(created_at DESC, id DESC)";

constexpr int readOnlyFlags = SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_READONLY;
constexpr int readWriteFlags = SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_READWRITE;

HistoryStore::Error storageError(std::string_view operation, int code) {
  return report(HistoryStore::Error::storage(std::string(operation), code));
}

struct FreeDeleter {
  void operator()(char* pointer) const { std::free(pointer); }
};

// The path SQLite is given: the folder with its links resolved, then the last component as it
// is, so that SQLite's no-follow open refuses a link there.
std::string sqlitePath(const fs::path& location) {
  std::unique_ptr<char, FreeDeleter> resolved(::realpath(location.parent_path().c_str(), nullptr));
  if (!resolved) throw storageError("Resolve history directory", errno);
  std::string path = resolved.get();
  if (path.empty() || path.back() != '/') path += '/';
  path += location.filename().string();
  return path;
}

HistoryStore::Connection connect(const fs::path& location, int flags) {
  std::string path = sqlitePath(location);
  sqlite3* pointer = nullptr;
  int result = sqlite3_open_v2(path.c_str(), &pointer, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  HistoryStore::Connection connection(pointer);
  if (result != SQLITE_OK || pointer == nullptr) throw storageError("Open database", result);
  sqlite3_busy_timeout(pointer, 2000);
  return connection;
}

// A write that was interrupted (a crash or a kill inside a transaction) leaves a hot rollback
// journal. A read-only connection cannot roll it back and fails every read with
// SQLITE_READONLY_ROLLBACK, so read-only validation would refuse the history for ever.
bool hasInterruptedWrite(const fs::path& location) {
  fs::path journal = location;
  journal += "-journal";
  struct stat status {};
  if (::lstat(journal.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    return true;
  }
  // A quiet probe: whatever else goes wrong here, validation meets it again and reports it.
  std::string path = sqlitePath(location);
  sqlite3* pointer = nullptr;
  int result =
      sqlite3_open_v2(path.c_str(), &pointer, readOnlyFlags | SQLITE_OPEN_FULLMUTEX, nullptr);
  HistoryStore::Connection probe(pointer);
  if (result != SQLITE_OK || pointer == nullptr) return false;
  sqlite3_extended_result_codes(pointer, 1);
  sqlite3_stmt* statement = nullptr;
  result = sqlite3_prepare_v2(pointer, "PRAGMA user_version", -1, &statement, nullptr);
  Statement finished(statement);
  if (result == SQLITE_OK && statement != nullptr) result = sqlite3_step(statement);
  return result == SQLITE_READONLY_ROLLBACK;
}

// The first read on a read-write connection rolls a hot journal back to the last committed
// state; nothing else is written.
void rollBackInterruptedWrite(const fs::path& location) {
  HistoryStore::Connection connection = connect(location, readWriteFlags);
  execute(connection.pointer(), "PRAGMA user_version", {}, "Read schema");
}

void validate(const fs::path& location) {
  HistoryStore::Connection connection = connect(location, readOnlyFlags);
  sqlite3* pointer = connection.pointer();
  {
    Statement version = prepare(pointer, "PRAGMA user_version", {}, "Read schema");
    if (step(version, "Read schema") != SQLITE_ROW) {
      throw report(HistoryStore::Error::invalidDatabase());
    }
    int found = sqlite3_column_int(version.get(), 0);
    if (found != 1) throw report(HistoryStore::Error::unsupportedSchema(found));
  }
  // Compiling is enough: it fails unless every column, and the listing index, exists.
  prepare(pointer,
          "SELECT " + std::string(HistoryStore::columns) +
              ", raw_search, final_search, application_search FROM entries LIMIT 0",
          {}, "Validate schema");
  prepare(pointer,
          "SELECT id FROM entries INDEXED BY entries_newest ORDER BY created_at DESC, id DESC "
          "LIMIT 0",
          {}, "Validate schema");
  // The full check: unlike quick_check it compares every index with its table, so a damaged
  // listing index cannot list entries that reading and deleting then fail to find.
  Statement check = prepare(pointer, "PRAGMA integrity_check", {}, "Validate database");
  if (step(check, "Validate database") != SQLITE_ROW || text(check, 0) != "ok") {
    throw report(HistoryStore::Error::invalidDatabase());
  }
}

void initializeDatabase(const fs::path& pending,
                        const HistoryStore::SchemaInitializer& schemaInitializer) {
  HistoryStore::Connection connection = connect(pending, readWriteFlags);
  sqlite3* pointer = connection.pointer();
  execute(pointer, "PRAGMA secure_delete = ON", {}, "Configure deletion");
  execute(pointer, "BEGIN IMMEDIATE", {}, "Begin schema creation");
  try {
    schemaInitializer(pointer);
    execute(pointer, "COMMIT", {}, "Commit history schema");
  } catch (...) {
    rollBack(pointer, "Roll back history schema");
    throw;
  }
}

// Removes the pending name on every way out.
class PendingName {
 public:
  explicit PendingName(fs::path path) : path_(std::move(path)) {}
  ~PendingName() { remove(); }
  PendingName(const PendingName&) = delete;
  PendingName& operator=(const PendingName&) = delete;

  void remove() {
    if (!removed_) ::unlink(path_.c_str());
    removed_ = true;
  }

 private:
  fs::path path_;
  bool removed_ = false;
};

// Makes the database's folder and every missing folder above it owner-only. Folders that exist,
// also through a link, keep their permissions: connecting resolves links among the folders for a
// new database as for an existing one.
void createFolders(const fs::path& folder) {
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) throw storageError("Create history directory", errno);
    struct stat status {};
    if (::stat(partial.c_str(), &status) != 0)
      throw storageError("Create history directory", errno);
    if (!S_ISDIR(status.st_mode)) throw storageError("Create history directory", ENOTDIR);
  }
}

void createAndPublish(const fs::path& location,
                      const HistoryStore::SchemaInitializer& schemaInitializer) {
  fs::path folder = location.parent_path();
  // Built with append(): g++ 12 warns falsely (-Wrestrict) on "." + string.
  std::string pendingName = ".";
  pendingName.append(location.filename().string());
  pendingName.append(".");
  pendingName.append(platform::Uuid::random().uuidString());
  pendingName.append(".pending");
  fs::path pending = folder / pendingName;
  int descriptor =
      ::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) throw storageError("Create database", errno);
  PendingName removal(pending);
  // The umask may take bits away from the mode; set it exactly.
  if (::fchmod(descriptor, 0600) != 0) {
    int error = errno;
    ::close(descriptor);
    throw storageError("Create database", error);
  }
  ::close(descriptor);

  try {
    initializeDatabase(pending, schemaInitializer);
  } catch (const HistoryStore::Error&) {
    throw;
  } catch (const std::system_error& error) {
    throw storageError("Initialize history schema", error.code().value());
  } catch (const std::exception&) {
    // No code to give: -1 never collides with an SQLite code or errno.
    throw storageError("Initialize history schema", -1);
  }

  // A link, unlike a rename, fails when the name exists: a database that another store
  // published first is never replaced.
  if (::link(pending.c_str(), location.c_str()) != 0) throw storageError("Publish database", errno);
  removal.remove();
  // The new name, and the pending one gone, must survive a power loss.
  try {
    platform::syncFolder(folder);
  } catch (const std::system_error& error) {
    throw storageError("Publish database", error.code().value());
  }
}

}  // namespace

HistoryStore::Connection openDatabase(const fs::path& location,
                                      const HistoryStore::SchemaInitializer& schemaInitializer) {
  auto name = location.filename();
  if (!location.is_absolute() || name.empty() || name == "." || name == "..") {
    throw report(HistoryStore::Error::invalidDatabase());
  }
  struct stat status {};
  if (::lstat(location.c_str(), &status) != 0) {
    if (errno != ENOENT) throw storageError("Inspect database", errno);
    createFolders(location.parent_path());
    createAndPublish(location, schemaInitializer);
  } else {
    if (!S_ISREG(status.st_mode)) throw report(HistoryStore::Error::invalidDatabase());
    if (hasInterruptedWrite(location)) rollBackInterruptedWrite(location);
    validate(location);
  }
  HistoryStore::Connection connection = connect(location, readWriteFlags);
  execute(connection.pointer(), "PRAGMA secure_delete = ON", {}, "Configure deletion");
  return connection;
}

}  // namespace history

void HistoryStore::createSchema(sqlite3* connection) {
  history::execute(connection, history::createTable, {}, "Create history schema");
  history::execute(connection, history::createIndex, {}, "Index history");
  history::execute(connection, "PRAGMA user_version = 1", {}, "Set schema version");
}

}  // namespace quorvane
