#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "tests/modules/history/HistoryTestSupport.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

class HistoryStoreOperations : public ::testing::Test {
 protected:
  std::size_t rowCount() {
    return std::stoul(RawDatabase(path).single("SELECT count(*) FROM entries"));
  }

  std::vector<std::string> finalTexts(const Store::Page& page) {
    std::vector<std::string> texts;
    for (const auto& entry : page.entries) texts.push_back(entry.finalText());
    return texts;
  }

  platform::testing::TemporaryFolder folder;
  fs::path path = folder / "history.sqlite3";
  std::shared_ptr<Store> store = std::make_shared<Store>(path);
  TaskRunner runner;
  platform::ScopedLogCapture log;
};

TEST_F(HistoryStoreOperations, InsertedEntryEqualsTheDraftAndReadsBackUnchanged) {
  Draft draft = makeDraft(1'765'432'109.123456789);
  auto saved = runner.run(store->insert(draft, std::make_shared<Store::WritePermission>(true)));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->fields(), draft);

  auto read = runner.run(store->entry(draft.id));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *saved);
  EXPECT_EQ(read->createdAt().time_since_epoch().count(), 1'765'432'109.123456789);

  // Absent optionals, empty texts and any mode come back as they went in.
  Draft sparse(platform::Uuid::random(), secondsSince1970(-12.5), "", "", std::nullopt,
               std::nullopt, std::nullopt, 0, "anything", DeliveryResult::failed, std::nullopt,
               std::nullopt, std::nullopt);
  ASSERT_TRUE(runner.run(store->insert(sparse, nullptr)));
  auto readSparse = runner.run(store->entry(sparse.id));
  ASSERT_TRUE(readSparse);
  EXPECT_EQ(readSparse->fields(), sparse);

  RawDatabase raw(path);
  EXPECT_EQ(raw.single("SELECT id FROM entries WHERE mode = 'pushToTalk'"), draft.id.uuidString());
  EXPECT_EQ(raw.single("SELECT retry_of FROM entries WHERE mode = 'pushToTalk'"),
            draft.retryOf->uuidString());
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(HistoryStoreOperations, InsertAddsNothingWhenWritingIsNotAllowed) {
  auto off = std::make_shared<Store::WritePermission>(false);
  EXPECT_FALSE(runner.run(store->insert(makeDraft(), off)));
  EXPECT_FALSE(runner.runCancelled(store->insert(makeDraft(), nullptr)));
  runner.run(store->setEnabled(false));
  EXPECT_FALSE(
      runner.run(store->insert(makeDraft(), std::make_shared<Store::WritePermission>(true))));
  EXPECT_EQ(rowCount(), 0u);
  EXPECT_TRUE(log.messages().empty());

  runner.run(store->setEnabled(true));
  EXPECT_TRUE(runner.run(store->insert(makeDraft(), nullptr)));
  EXPECT_EQ(rowCount(), 1u);
}

TEST_F(HistoryStoreOperations, InvalidDraftsAreRefused) {
  const double infinity = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(Draft&)> spoil;
  };
  const Case cases[] = {
      {"negative duration", [](Draft& d) { d.duration = -0.5; }},
      {"infinite duration", [&](Draft& d) { d.duration = infinity; }},
      {"NaN duration", [&](Draft& d) { d.duration = nan; }},
      {"infinite creation time", [&](Draft& d) { d.createdAt = secondsSince1970(-infinity); }},
      {"NaN creation time", [&](Draft& d) { d.createdAt = secondsSince1970(nan); }},
      {"parent folder name", [](Draft& d) { d.recordingFilename = ".."; }},
      {"name with a slash", [](Draft& d) { d.recordingFilename = "recordings/a.wav"; }},
      {"name that is no UTF-8", [](Draft& d) { d.recordingFilename = "a\xff.wav"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    Draft draft = makeDraft();
    c.spoil(draft);
    try {
      runner.run(store->insert(draft, nullptr));
      ADD_FAILURE() << "saved";
    } catch (const Store::Error& error) {
      EXPECT_EQ(error, Store::Error::invalidDraft());
    }
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"[History] History entry contains invalid metadata."});
  }
  EXPECT_EQ(rowCount(), 0u);

  Draft still = makeDraft();
  still.duration = 0;
  EXPECT_TRUE(runner.run(store->insert(still, nullptr)));
}

TEST_F(HistoryStoreOperations, DuplicateIdentifierFailsAndRollsBack) {
  Draft draft = makeDraft();
  ASSERT_TRUE(runner.run(store->insert(draft, nullptr)));
  Draft again = makeDraft(1, "another text", draft.id);
  try {
    runner.run(store->insert(again, nullptr));
    ADD_FAILURE() << "saved twice";
  } catch (const Store::Error& error) {
    EXPECT_EQ(error, Store::Error::storage("Save entry", 19));
    EXPECT_EQ(log.messages(), std::vector<std::string>{error.description()});
  }
  EXPECT_EQ(runner.run(store->entry(draft.id))->finalText(), "Hello world");

  // The failed change let go of the write lock: another connection can write at once.
  Store other(path);
  EXPECT_TRUE(runner.run(other.insert(makeDraft(), nullptr)));
  EXPECT_EQ(rowCount(), 2u);
}

TEST_F(HistoryStoreOperations, SearchPagesNewestFirst) {
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(
        runner.run(store->insert(makeDraft(1000 + i, "entry " + std::to_string(i)), nullptr)));
  }
  auto first = runner.run(store->search("", 0, 100));
  EXPECT_EQ(first.entries.size(), 100u);
  EXPECT_EQ(first.nextOffset, 100);
  EXPECT_EQ(first.entries.front().finalText(), "entry 249");
  EXPECT_EQ(first.entries.back().finalText(), "entry 150");
  auto second = runner.run(store->search("", 100, 100));
  EXPECT_EQ(second.entries.size(), 100u);
  EXPECT_EQ(second.nextOffset, 200);
  EXPECT_EQ(second.entries.front().finalText(), "entry 149");
  auto third = runner.run(store->search("", 200, 100));
  EXPECT_EQ(third.entries.size(), 50u);
  EXPECT_EQ(third.nextOffset, std::nullopt);
  EXPECT_EQ(third.entries.back().finalText(), "entry 0");

  // Out-of-range paging values are clamped, never an error.
  EXPECT_EQ(runner.run(store->search("", 0, 0)).entries.size(), 1u);
  EXPECT_EQ(runner.run(store->search("", 0, 0)).nextOffset, 1);
  EXPECT_EQ(runner.run(store->search("", 0, 500)).entries.size(), 100u);
  auto negative = runner.run(store->search("", -5, 10));
  EXPECT_EQ(finalTexts(negative), finalTexts(runner.run(store->search("", 0, 10))));
  EXPECT_EQ(negative.nextOffset, 10);
  EXPECT_TRUE(
      runner.run(store->search("", std::numeric_limits<std::int64_t>::max(), 100)).entries.empty());

  // With exactly 200 entries the second page is the last.
  for (const auto& entry : third.entries) runner.run(store->deleteEntry(entry.id()));
  EXPECT_EQ(rowCount(), 200u);
  auto last = runner.run(store->search("", 100, 100));
  EXPECT_EQ(last.entries.size(), 100u);
  EXPECT_EQ(last.nextOffset, std::nullopt);
}

TEST_F(HistoryStoreOperations, SearchMatchesTextsAndApplicationIgnoringLetterCase) {
  auto add = [&](double at, std::string raw, std::string finalText,
                 std::optional<std::string> application, std::optional<std::string> bundle) {
    Draft draft(platform::Uuid::random(), secondsSince1970(at), std::move(raw), finalText,
                std::move(application), std::move(bundle), std::nullopt, 1, "handsFree",
                DeliveryResult::copied, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(runner.run(store->insert(draft, nullptr)));
  };
  add(1, "meeting notes", "Meeting notes", "Notes", "org.example.notes");
  add(2, "ÄPFEL UND BIRNEN", "Äpfel und Birnen", std::nullopt, std::nullopt);
  add(3, "nothing", "Nothing", "Mail", "com.example.mail");
  add(4, "ends with word", "Ends with word", "Terminal", "org.example.terminal");

  using Texts = std::vector<std::string>;
  EXPECT_EQ(finalTexts(runner.run(store->search("MEETING"))), Texts{"Meeting notes"});
  EXPECT_EQ(finalTexts(runner.run(store->search("äpfel"))), Texts{"Äpfel und Birnen"});
  EXPECT_EQ(finalTexts(runner.run(store->search("NoTeS"))), Texts{"Meeting notes"});
  EXPECT_EQ(finalTexts(runner.run(store->search("mail"))), Texts{"Nothing"});
  EXPECT_EQ(finalTexts(runner.run(store->search("WORD"))), Texts{"Ends with word"});
  EXPECT_TRUE(runner.run(store->search("word ")).entries.empty());
  EXPECT_TRUE(runner.run(store->search("com.example.mail")).entries.empty());
  EXPECT_EQ(runner.run(store->search(" ")).entries.size(), 3u);
  EXPECT_EQ(finalTexts(runner.run(store->search(""))),
            (Texts{"Ends with word", "Nothing", "Äpfel und Birnen", "Meeting notes"}));
}

TEST_F(HistoryStoreOperations, EqualTimesListTheGreaterIdentifierFirst) {
  auto low = *platform::Uuid::parse("00000000-0000-4000-8000-000000000001");
  auto high = *platform::Uuid::parse("F0000000-0000-4000-8000-000000000001");
  ASSERT_TRUE(runner.run(store->insert(makeDraft(50, "low", low), nullptr)));
  ASSERT_TRUE(runner.run(store->insert(makeDraft(50, "high", high), nullptr)));
  EXPECT_EQ(finalTexts(runner.run(store->search(""))), (std::vector<std::string>{"high", "low"}));
}

TEST_F(HistoryStoreOperations, RowsBreakingTheRowRulesFailSearchAndRead) {
  struct Case {
    const char* name;
    const char* update;
  };
  const Case cases[] = {
      {"time stored as text", "UPDATE entries SET created_at = '2024-01-01'"},
      {"identifier that is no UUID", "UPDATE entries SET id = 'not-a-uuid'"},
      {"retried identifier that is no UUID", "UPDATE entries SET retry_of = 'earlier'"},
      {"unknown delivery result",
       "PRAGMA ignore_check_constraints = ON; "
       "UPDATE entries SET delivery_result = 'lost'"},
      {"recording name with a slash", "UPDATE entries SET recording_filename = '../a.wav'"},
      {"empty recording name", "UPDATE entries SET recording_filename = ''"},
      {"negative duration",
       "PRAGMA ignore_check_constraints = ON; "
       "UPDATE entries SET duration = -1"},
      {"text stored as a blob", "UPDATE entries SET final_text = x'41'"},
      {"application stored as a blob", "UPDATE entries SET application_name = x'00'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner.run(store->deleteAll());
    Draft draft = makeDraft();
    ASSERT_TRUE(runner.run(store->insert(draft, nullptr)));
    RawDatabase(path).exec(c.update);
    std::string id = RawDatabase(path).single("SELECT id FROM entries");
    log.clear();

    EXPECT_THROW(
        {
          try {
            runner.run(store->search("hello"));
          } catch (const Store::Error& error) {
            EXPECT_EQ(error, Store::Error::invalidDatabase());
            throw;
          }
        },
        Store::Error);
    if (auto stored = platform::Uuid::parse(id)) {
      EXPECT_THROW(runner.run(store->entry(*stored)), Store::Error);
    }
    EXPECT_EQ(log.messages().front(),
              "[History] History database is invalid. Existing history was preserved.");
    EXPECT_EQ(rowCount(), 1u);
  }
}

TEST_F(HistoryStoreOperations, TextsThatAreNoUtf8AreStoredAsTheyReadBack) {
  Draft draft = makeDraft(10, "caf\xc3 \xff ok");
  auto saved = runner.run(store->insert(draft, nullptr));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->finalText(), "caf\xef\xbf\xbd \xef\xbf\xbd ok");
  EXPECT_EQ(runner.run(store->entry(draft.id)), saved);
  EXPECT_EQ(runner.run(store->search("\xff")).entries.size(), 1u);
}

TEST_F(HistoryStoreOperations, MissingIdentifiersAndEmptyTablesAreNoError) {
  EXPECT_FALSE(runner.run(store->entry(platform::Uuid::random())));
  EXPECT_FALSE(runner.run(store->deleteEntry(platform::Uuid::random())));
  runner.run(store->deleteAll());

  Draft draft = makeDraft();
  fs::path recording = folder / *draft.recordingFilename;
  std::ofstream(recording) << "RIFF";
  ASSERT_TRUE(runner.run(store->insert(draft, nullptr)));
  EXPECT_FALSE(runner.run(store->deleteEntry(platform::Uuid::random())));
  EXPECT_EQ(rowCount(), 1u);
  runner.run(store->deleteAll());
  auto page = runner.run(store->search(""));
  EXPECT_TRUE(page.entries.empty());
  EXPECT_EQ(page.nextOffset, std::nullopt);
  EXPECT_TRUE(fs::exists(recording));
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(HistoryStoreOperations, IdentifiersStoredInEitherCaseAreReadAndDeleted) {
  Draft lower = makeDraft(1, "stored in lower case");
  Draft mixed = makeDraft(2, "stored in mixed case");
  ASSERT_TRUE(runner.run(store->insert(lower, nullptr)));
  ASSERT_TRUE(runner.run(store->insert(mixed, nullptr)));
  RawDatabase raw(path);
  raw.exec("UPDATE entries SET id = lower(id) WHERE final_text = 'stored in lower case'");
  raw.exec(
      "UPDATE entries SET id = lower(substr(id, 1, 18)) || substr(id, 19) "
      "WHERE final_text = 'stored in mixed case'");

  for (const Draft& draft : {lower, mixed}) {
    SCOPED_TRACE(draft.finalText);
    auto found = runner.run(store->entry(draft.id));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->fields(), draft);
    EXPECT_TRUE(runner.run(store->deleteEntry(draft.id)));
    EXPECT_FALSE(runner.run(store->entry(draft.id)));
    EXPECT_FALSE(runner.run(store->deleteEntry(draft.id)));
  }
  EXPECT_EQ(rowCount(), 0u);
}

TEST_F(HistoryStoreOperations, TwoStoresOnOneFileSeeEachOthersEntries) {
  auto other = std::make_shared<Store>(path);
  Draft mine = makeDraft(1, "from the first store");
  Draft theirs = makeDraft(2, "from the second store");
  ASSERT_TRUE(runner.run(store->insert(mine, nullptr)));
  ASSERT_TRUE(runner.run(other->insert(theirs, nullptr)));
  EXPECT_EQ(finalTexts(runner.run(store->search("store"))),
            (std::vector<std::string>{"from the second store", "from the first store"}));
  EXPECT_TRUE(runner.run(other->entry(mine.id)));
  runner.run(other->deleteEntry(mine.id));
  EXPECT_FALSE(runner.run(store->entry(mine.id)));
}

// A change that has begun runs to its end even when its caller is cancelled meanwhile, and the
// caller hears how it ended: a saved entry must not be reported as a cancelled one.
TEST_F(HistoryStoreOperations, ChangeUnderWayAnswersACallerCancelledMeanwhile) {
  // Another connection holds the write lock, so the change waits inside the store until the
  // caller has been cancelled.
  RawDatabase blocker(path);
  auto release = [&blocker] { blocker.exec("ROLLBACK"); };

  Draft draft = makeDraft();
  blocker.exec("BEGIN EXCLUSIVE");
  auto saved = runner.runCancelledWhileWaiting(store->insert(draft, nullptr), release);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->fields(), draft);
  EXPECT_EQ(rowCount(), 1u);

  blocker.exec("BEGIN EXCLUSIVE");
  EXPECT_NO_THROW(runner.runCancelledWhileWaiting(store->deleteEntry(draft.id), release));
  EXPECT_EQ(rowCount(), 0u);

  ASSERT_TRUE(runner.run(store->insert(makeDraft(), nullptr)));
  blocker.exec("BEGIN EXCLUSIVE");
  EXPECT_NO_THROW(runner.runCancelledWhileWaiting(store->deleteAll(), release));
  EXPECT_EQ(rowCount(), 0u);
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(HistoryStoreOperations, OperationStartedBeforeTheStoreIsLetGoStillRuns) {
  Draft draft = makeDraft();
  auto pending = store->insert(draft, nullptr);
  store.reset();
  EXPECT_TRUE(runner.run(std::move(pending)));
  EXPECT_EQ(rowCount(), 1u);
}

}  // namespace
}  // namespace quorvane::testing
