#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/modules/history/HistoryTestSupport.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

// In a child process: opens a write transaction that changes the committed entry and adds enough
// rows to spill pages into the database file, says so through `ready`, and waits to be killed.
[[noreturn]] void writeUntilKilled(const fs::path& path, int ready) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) _exit(2);
  const char* sql =
      "PRAGMA cache_size = 1;"
      "BEGIN IMMEDIATE;"
      "UPDATE entries SET final_text = 'changed', final_search = 'changed';"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
      " INSERT INTO entries (id, created_at, raw_text, final_text, duration, mode,"
      " delivery_result, raw_search, final_search)"
      " SELECT printf('00000000-0000-4000-8000-%012d', i), i, hex(randomblob(1000)), 'x', 0,"
      " 'pushToTalk', 'copied', 'x', 'x' FROM n;";
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) _exit(3);
  if (::write(ready, "r", 1) != 1) _exit(4);
  for (;;) ::pause();
}

int readOnlyVersionResult(const fs::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_stmt* statement = nullptr;
  int result = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr);
  if (result == SQLITE_OK) result = sqlite3_step(statement);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return result;
}

TEST(HistoryInterruptedWrite, KilledWriterIsRolledBackBeforeValidation) {
  platform::testing::TemporaryFolder folder;
  fs::path path = folder / "history.sqlite3";
  Draft kept = makeDraft(1, "kept");
  {
    Store store(path);
    TaskRunner runner;
    ASSERT_TRUE(runner.run(store.insert(kept, nullptr)));
  }  // No thread of the store is left when forking.

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    writeUntilKilled(path, ready[1]);
  }
  ::close(ready[1]);
  char byte = 0;
  ssize_t got = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, 1) << "the writer ended early with status " << status;

  // The fixture: a hot journal that a read-only connection cannot roll back.
  fs::path journal = folder / "history.sqlite3-journal";
  ASSERT_TRUE(fs::exists(journal));
  ASSERT_GT(fs::file_size(journal), 0u);
  ASSERT_EQ(readOnlyVersionResult(path), SQLITE_READONLY_ROLLBACK);

  platform::ScopedLogCapture log;
  Store store(path);
  TaskRunner runner;
  auto page = runner.run(store.search(""));
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries.front().fields(), kept);
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
}  // namespace quorvane::testing
