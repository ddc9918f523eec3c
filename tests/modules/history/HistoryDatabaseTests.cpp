#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

#include "platform/foundation/AtomicFile.h"
#include "tests/modules/history/HistoryTestSupport.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

// Written out here rather than taken from the store: the schema is the file format of every
// history already on disk, so a change to the store's text must fail this test.
const char* const expectedTable =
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

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// What a path is, without following a final link: enough to tell that nothing changed.
std::string snapshot(const fs::path& path) {
  auto status = fs::symlink_status(path);
  switch (status.type()) {
    case fs::file_type::not_found:
      return "missing";
    case fs::file_type::symlink:
      return "link to " + fs::read_symlink(path).string();
    case fs::file_type::directory:
      return "folder";
    case fs::file_type::regular:
      return "file " + platform::readFileIfExists(path).value_or("?");
    default:
      return "other";
  }
}

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throw std::system_error(errno, std::generic_category());
  return status.st_mode & 07777;
}

void createValidDatabase(const fs::path& path) {
  RawDatabase raw(path, true);
  raw.exec("BEGIN");
  Store::createSchema(raw.get());
  raw.exec("COMMIT");
}

// A database whose listing index still holds an identifier that its table no longer has: the
// row's identifier is changed while the index is hidden from SQLite, so only the table changes.
// Only a check that compares indexes with their tables finds it.
void createDatabaseWithAStaleListingIndex(const fs::path& path) {
  createValidDatabase(path);
  std::vector<std::string> index;
  {
    RawDatabase raw(path);
    raw.exec(
        "INSERT INTO entries (id, created_at, raw_text, final_text, duration, mode, "
        "delivery_result, raw_search, final_search) VALUES "
        "('6F0D1E1C-8A0B-4C44-9E55-6E2B8D1A0F01', 1, 'a', 'a', 1, 'pushToTalk', 'copied', 'a', "
        "'a')");
    index = raw.rows("SELECT rootpage, sql FROM sqlite_schema WHERE name = 'entries_newest'")[0];
    raw.exec(
        "PRAGMA writable_schema = ON; DELETE FROM sqlite_schema WHERE name = 'entries_newest'");
  }
  RawDatabase raw(path);
  raw.exec("UPDATE entries SET id = '6F0D1E1C-8A0B-4C44-9E55-6E2B8D1A0F02'");
  raw.exec(
      "PRAGMA writable_schema = ON; INSERT INTO sqlite_schema VALUES ('index', "
      "'entries_newest', 'entries', " +
      index[0] + ", '" + index[1] + "')");
}

class HistoryDatabase : public ::testing::Test {
 protected:
  platform::testing::TemporaryFolder folder;
  fs::path path = folder / "history.sqlite3";
  platform::ScopedLogCapture log;
};

TEST_F(HistoryDatabase, NewDatabaseAtTheDefaultLocationHasTheSchemaModeAndNoPendingFile) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
  std::optional<Store> store;
  try {
    store.emplace();
  } catch (...) {
    ADD_FAILURE() << "the store did not open";
  }
  previous ? ::setenv("XDG_DATA_HOME", previous->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(store);

  fs::path data = folder / "data" / "Quorvane";
  EXPECT_EQ(modeOf(data), 0700u);
  EXPECT_EQ(folderContents(data), std::vector<std::string>{"history.sqlite3"});
  fs::path database = data / "history.sqlite3";
  EXPECT_EQ(modeOf(database), 0600u);

  RawDatabase raw(database);
  EXPECT_EQ(raw.single("PRAGMA user_version"), "1");
  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(raw.rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name"),
            (Rows{{"table", "entries", "entries", expectedTable},
                  {"index", "entries_newest", "entries",
                   "CREATE INDEX entries_newest ON entries(created_at DESC, id DESC)"},
                  {"index", "sqlite_autoindex_entries_1", "entries", "NULL"}}));
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(HistoryDatabase, FoldersMadeForANewDatabaseAreOwnerOnlyAndExistingOnesKeepTheirMode) {
  fs::path shared = folder / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(0755));
  Store store(shared / "one" / "two" / "history.sqlite3");
  EXPECT_EQ(modeOf(shared), 0755u);
  EXPECT_EQ(modeOf(shared / "one"), 0700u);
  EXPECT_EQ(modeOf(shared / "one" / "two"), 0700u);
  EXPECT_EQ(modeOf(shared / "one" / "two" / "history.sqlite3"), 0600u);
}

// Links among the folders are resolved, for a new database as for an existing one; only the
// database's own name must not be a link.
TEST_F(HistoryDatabase, NewDatabaseInALinkedFolderIsBuiltInTheLinksTarget) {
  fs::create_directory(folder / "real");
  fs::create_directory_symlink(folder / "real", folder / "linked");
  { Store store(folder / "linked" / "history.sqlite3"); }
  EXPECT_EQ(folderContents(folder / "real"), std::vector<std::string>{"history.sqlite3"});
  EXPECT_EQ(modeOf(folder / "real" / "history.sqlite3"), 0600u);
  Store again(folder / "linked" / "history.sqlite3");
  EXPECT_TRUE(log.messages().empty());
}

struct RefusedCase {
  const char* name;
  std::function<void(const fs::path& path, const fs::path& folder)> make;
  Store::Error expected;
};

TEST_F(HistoryDatabase, RefusedExistingFilesAreLeftUntouched) {
  const RefusedCase cases[] = {
      {"link to a valid database",
       [](const fs::path& path, const fs::path& folder) {
         createValidDatabase(folder / "real.sqlite3");
         fs::create_symlink(folder / "real.sqlite3", path);
       },
       Store::Error::invalidDatabase()},
      {"link to a text file",
       [](const fs::path& path, const fs::path& folder) {
         writeText(folder / "notes.txt", "notes");
         fs::create_symlink(folder / "notes.txt", path);
       },
       Store::Error::invalidDatabase()},
      {"dangling link",
       [](const fs::path& path, const fs::path& folder) {
         fs::create_symlink(folder / "nowhere.sqlite3", path);
       },
       Store::Error::invalidDatabase()},
      {"folder", [](const fs::path& path, const fs::path&) { fs::create_directory(path); },
       Store::Error::invalidDatabase()},
      {"empty file", [](const fs::path& path, const fs::path&) { writeText(path, ""); },
       Store::Error::unsupportedSchema(0)},
      {"text file",
       [](const fs::path& path, const fs::path&) {
         writeText(path, "This is not a database, and it is long enough to have a header.\n");
       },
       Store::Error::storage("Read schema", 26)},
      {"version 2",
       [](const fs::path& path, const fs::path&) {
         createValidDatabase(path);
         RawDatabase(path).exec("PRAGMA user_version = 2");
       },
       Store::Error::unsupportedSchema(2)},
      {"table without application_search",
       [](const fs::path& path, const fs::path&) {
         createValidDatabase(path);
         RawDatabase(path).exec("ALTER TABLE entries DROP COLUMN application_search");
       },
       Store::Error::storage("Validate schema", 1)},
      {"missing index",
       [](const fs::path& path, const fs::path&) {
         createValidDatabase(path);
         RawDatabase(path).exec("DROP INDEX entries_newest");
       },
       Store::Error::storage("Validate schema", 1)},
      {"listing index out of step with its table",
       [](const fs::path& path, const fs::path&) {
         createDatabaseWithAStaleListingIndex(path);
         ASSERT_EQ(RawDatabase(path).single("PRAGMA quick_check"), "ok");
       },
       Store::Error::invalidDatabase()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TemporaryFolder caseFolder;
    fs::path casePath = caseFolder / "history.sqlite3";
    c.make(casePath, caseFolder.path());
    std::string before = snapshot(casePath);
    auto contentsBefore = folderContents(caseFolder.path());
    log.clear();

    try {
      Store store(casePath);
      ADD_FAILURE() << "opened";
    } catch (const Store::Error& error) {
      EXPECT_EQ(error, c.expected) << error.description();
      EXPECT_EQ(log.messages(), std::vector<std::string>{c.expected.description()});
    }
    EXPECT_EQ(snapshot(casePath), before);
    EXPECT_EQ(folderContents(caseFolder.path()), contentsBefore);
  }
}

TEST_F(HistoryDatabase, LocationsThatAreNoFileAreRefused) {
  for (fs::path location : {fs::path("history.sqlite3"), folder / "sub/", folder / ".."}) {
    EXPECT_THROW(
        {
          try {
            Store store(location);
          } catch (const Store::Error& error) {
            EXPECT_EQ(error, Store::Error::invalidDatabase()) << location;
            throw;
          }
        },
        Store::Error);
  }
}

TEST_F(HistoryDatabase, UnreadableLocationAndRefusedFolderAreStorageErrors) {
  writeText(folder / "plain", "x");
  try {
    Store store(folder / "plain" / "history.sqlite3");
    ADD_FAILURE() << "opened";
  } catch (const Store::Error& error) {
    EXPECT_EQ(error, Store::Error::storage("Inspect database", ENOTDIR));
  }

  // A folder that cannot be made: its name is a link to nothing.
  fs::create_directory_symlink(folder / "nowhere", folder / "dangling");
  try {
    Store store(folder / "dangling" / "history.sqlite3");
    ADD_FAILURE() << "opened";
  } catch (const Store::Error& error) {
    EXPECT_EQ(error, Store::Error::storage("Create history directory", ENOENT));
  }
  EXPECT_FALSE(fs::exists(folder / "nowhere"));
}

TEST_F(HistoryDatabase, DatabasePublishedMeanwhileIsKeptAndNoPendingFileRemains) {
  Store::SchemaInitializer publishFirst = [this](sqlite3* connection) {
    writeText(path, "published by somebody else");
    Store::createSchema(connection);
  };
  try {
    Store store(path, publishFirst);
    ADD_FAILURE() << "opened";
  } catch (const Store::Error& error) {
    EXPECT_EQ(error, Store::Error::storage("Publish database", EEXIST));
    EXPECT_EQ(log.messages(), std::vector<std::string>{error.description()});
  }
  EXPECT_EQ(snapshot(path), "file published by somebody else");
  EXPECT_EQ(folderContents(folder.path()), std::vector<std::string>{"history.sqlite3"});
}

TEST_F(HistoryDatabase, FailingSchemaBuilderLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    Store::Error expected;
  };
  const Case cases[] = {
      {"system error", [] { throw std::system_error(EIO, std::generic_category()); },
       Store::Error::storage("Initialize history schema", EIO)},
      {"other exception", [] { throw std::runtime_error("no"); },
       Store::Error::storage("Initialize history schema", -1)},
      {"history error", [] { throw Store::Error::storage("Custom step", 7); },
       Store::Error::storage("Custom step", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store::SchemaInitializer halfway = [&c](sqlite3* connection) {
      Store::createSchema(connection);
      c.fail();
    };
    try {
      Store store(path, halfway);
      ADD_FAILURE() << "opened";
    } catch (const Store::Error& error) {
      EXPECT_EQ(error, c.expected);
    }
    EXPECT_TRUE(folderContents(folder.path()).empty());
  }
}

TEST_F(HistoryDatabase, FailingSchemaStatementIsReportedUnderItsOperation) {
  Store::SchemaInitializer twice = [](sqlite3* connection) {
    Store::createSchema(connection);
    Store::createSchema(connection);
  };
  try {
    Store store(path, twice);
    ADD_FAILURE() << "opened";
  } catch (const Store::Error& error) {
    EXPECT_EQ(error, Store::Error::storage("Create history schema", 1));
    EXPECT_EQ(log.messages(), std::vector<std::string>{error.description()});
  }
  EXPECT_TRUE(folderContents(folder.path()).empty());
}

}  // namespace
}  // namespace quorvane::testing
