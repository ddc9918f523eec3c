/*
 * Tests the history list model's search delay, paging, stale-result handling, selection and load
 * errors, first against a fake search whose answers each test supplies and then against the
 * model's own store. HistoryListModelTest sets the fixture's search to the fake before make()
 * builds the model, so every query lands in fake.calls. The test then answers or fails a call by
 * its index, and drives time and queued work through the fixture's executor. HistoryListStoreTest
 * leaves search unset and fills the fixture's database, so listing goes through the store, which
 * the fixture counts in opens.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/foundation/Logger.h"
#include "tests/app/history/HistoryViewModelTesting.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Entry;

// The list model over a search whose answers the test gives.
class HistoryListModelTest : public ::testing::Test, protected testing::HistoryModelFixture {
 protected:
  // search must be set before make(), because make() builds the model around whatever search the
  // fixture holds at that moment.
  HistoryListModelTest() {
    search = fake.function();
    make();
  }
  // A search for `text` through its delay, answered from `source`.
  void searchFor(const std::string& text, const std::vector<Entry>& source) {
    // Types the text, waits out the full 200 ms delay so the query is sent, then answers the
    // newest call, which is the one this search started.
    model->setSearchText(text);
    executor->advance(200ms);
    fake.answer(fake.calls.size() - 1, source);
    executor->runUntilIdle();
  }
  void reload() {
    model->start(model->reload());
    executor->runUntilIdle();
  }
  void loadMore() {
    model->start(model->loadMore());
    executor->runUntilIdle();
  }

  // Records each query's text and offset; answer() and fail() settle a call by its index in calls.
  testing::FakeSearch fake;
  // 250 stored entries, so with pages of 100 there are two full pages and a last one of 50.
  std::vector<Entry> all = testing::storedEntries(testing::numberedDrafts(250));
};

TEST_F(HistoryListModelTest, KeystrokesWithinTheDelayMakeOneQueryForTheFullText) {
  searchFor("Entry", all);
  ASSERT_FALSE(model->entries().empty());

  // The earlier search was answered, so the list starts full and this keystroke must empty it.
  model->setSearchText("a");
  // The list empties and waits from the first keystroke on.
  EXPECT_TRUE(model->entries().empty());
  EXPECT_FALSE(model->selectedID());
  EXPECT_FALSE(model->hasMore());
  EXPECT_TRUE(model->isLoading());
  // The delay restarts at each keystroke: "a" at 0 ms, "ab" at 150, "abc" at 300, so nothing is
  // sent until 500 ms; 199 ms after "abc" is still one call short.
  executor->advance(150ms);
  model->setSearchText("ab");
  executor->advance(150ms);
  model->setSearchText("abc");
  executor->advance(199ms);
  EXPECT_EQ(fake.calls.size(), 1u);

  executor->advance(1ms);
  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_EQ(fake.calls[1].query, "abc");
  EXPECT_EQ(fake.calls[1].offset, 0);
  EXPECT_TRUE(model->isLoading());
  fake.answer(1, {all[3]});
  executor->runUntilIdle();
  EXPECT_FALSE(model->isLoading());
  EXPECT_EQ(model->entries(), std::vector<Entry>{all[3]});
  EXPECT_EQ(model->selectedID(), all[3].id());
}

TEST_F(HistoryListModelTest, TheSameTextStartsNothingAndAnEmptyTextListsEverything) {
  searchFor("Entry 1", {all[1]});
  // Typing the text that is already searched starts no new delay, so even after a whole second
  // there is no second call.
  model->setSearchText("Entry 1");
  executor->advance(1s);
  EXPECT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(model->entries().size(), 1u);
  EXPECT_FALSE(model->isLoading());

  searchFor("", all);
  EXPECT_EQ(fake.calls.back().query, "");
  // An empty text still queries, with "", and the first page holds 100 of the 250 entries.
  EXPECT_EQ(model->entries().size(), 100u);
}

TEST_F(HistoryListModelTest, PagesAppendWithoutRepeatsUntilTheLastOne) {
  // The five newest entries are added only after the first page was listed.
  const std::vector<Entry> before(all.begin() + 5, all.end());
  reload();
  fake.answer(0, before);
  executor->runUntilIdle();
  EXPECT_EQ(model->entries().size(), 100u);
  EXPECT_TRUE(model->hasMore());
  EXPECT_EQ(model->selectedID(), all[5].id());

  // So the next page starts with five entries already listed.
  loadMore();
  ASSERT_EQ(fake.calls.size(), 2u);
  // The next page asks from offset 100, the count of rows the first page returned.
  EXPECT_EQ(fake.calls[1].offset, 100);
  fake.answer(1, all);
  executor->runUntilIdle();
  // The answer from the full list at offset 100 is all[100] to all[199], and all[100] to all[104]
  // are already listed, so only 95 are added: 100 + 95 = 195, and row 100 is all[105].
  ASSERT_EQ(model->entries().size(), 195u);
  EXPECT_EQ(model->entries()[100].id(), all[105].id());
  EXPECT_TRUE(model->hasMore());

  loadMore();
  // The offset grows by a whole page each time (200), not by the 195 rows listed, so dropped
  // repeats are never asked for again.
  EXPECT_EQ(fake.calls[2].offset, 200);
  fake.answer(2, all);
  executor->runUntilIdle();
  // Offset 200 of 250 entries gives 50 rows, all new; fewer than 100 means there is no further
  // page.
  EXPECT_EQ(model->entries().size(), 245u);
  EXPECT_FALSE(model->hasMore());
  // With hasMore false, loadMore sends nothing, as the unchanged call count shows.
  loadMore();
  EXPECT_EQ(fake.calls.size(), 3u);
  EXPECT_EQ(model->selectedID(), all[5].id());
}

TEST_F(HistoryListModelTest, ResultsOfOlderSearchesAreDroppedAndLoadingWaitsForTheNewest) {
  for (const char* text : {"old", "older", "new"}) {
    model->setSearchText(text);
    executor->advance(200ms);
  }
  ASSERT_EQ(fake.calls.size(), 3u);

  // Answers to the two older searches arrive, one a failure; both are ignored, leaving the list
  // empty, still loading and showing no error.
  fake.answer(0, all);
  fake.fail(1);
  executor->runUntilIdle();
  EXPECT_TRUE(model->entries().empty());
  EXPECT_TRUE(model->isLoading());
  EXPECT_FALSE(model->errorMessage());

  fake.answer(2, {all[7]});
  executor->runUntilIdle();
  EXPECT_FALSE(model->isLoading());
  EXPECT_EQ(model->entries(), std::vector<Entry>{all[7]});
}

TEST_F(HistoryListModelTest, AReloadDuringTheDelayFetchesAtOnceAndTheWaitQueriesNothing) {
  model->setSearchText("Entry");
  executor->advance(100ms);
  // The reload sends the pending text at once instead of waiting out the remaining 100 ms of
  // delay.
  reload();
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].query, "Entry");
  // When the delay would have ended, it sends nothing further.
  executor->advance(1s);
  EXPECT_EQ(fake.calls.size(), 1u);
  fake.answer(0, all);
  executor->runUntilIdle();
  EXPECT_EQ(model->entries().size(), 100u);
}

TEST_F(HistoryListModelTest, SelectionStaysOnAListedEntryAndOtherwiseMovesToTheFirst) {
  reload();
  fake.answer(0, all);
  executor->runUntilIdle();
  model->setSelectedID(all[5].id());

  reload();
  fake.answer(1, all);
  executor->runUntilIdle();
  EXPECT_EQ(model->selectedID(), all[5].id());

  std::vector<Entry> without(all.begin() + 6, all.end());
  reload();
  fake.answer(2, without);
  executor->runUntilIdle();
  // all[5] is missing from the new answer, so the selection moves to the first listed entry,
  // all[6].
  EXPECT_EQ(model->selectedID(), all[6].id());

  // Loading more while nothing is selected selects the first entry.
  model->setSelectedID(std::nullopt);
  loadMore();
  fake.answer(3, without);
  executor->runUntilIdle();
  EXPECT_EQ(model->selectedID(), all[6].id());

  reload();
  fake.answer(4, {});
  executor->runUntilIdle();
  EXPECT_TRUE(model->entries().empty());
  EXPECT_FALSE(model->selectedID());
  EXPECT_FALSE(model->hasMore());
  EXPECT_EQ(model->selectedEntry(), nullptr);
}

TEST_F(HistoryListModelTest, AFailedLoadShowsItsLineAndKeepsWhatWasListed) {
  platform::ScopedLogCapture log;
  reload();
  fake.answer(0, all);
  executor->runUntilIdle();
  loadMore();
  fake.fail(1);
  executor->runUntilIdle();
  EXPECT_EQ(model->errorMessage(), "History could not be loaded. Try Refresh.");
  // The message shown is also logged once, with a "[History]" prefix.
  EXPECT_THAT(log.messages(), ElementsAre("[History] History could not be loaded. Try Refresh."));
  EXPECT_EQ(model->entries().size(), 100u);
  EXPECT_TRUE(model->hasMore());
  EXPECT_FALSE(model->isLoading());

  // The same page can be asked for again, and a load clears the line when it starts.
  loadMore();
  // The failed page is asked for again at offset 100, since the failure added no rows.
  ASSERT_EQ(fake.calls.size(), 3u);
  EXPECT_EQ(fake.calls[2].offset, 100);
  EXPECT_FALSE(model->errorMessage());
}

TEST_F(HistoryListModelTest, ASearchWaitingWhenTheModelGoesEndsQuietly) {
  model->setSearchText("gone");
  // Destroying the model while the delay runs must not send a query when the timer fires.
  model.reset();
  executor->advance(1s);
  EXPECT_TRUE(fake.calls.empty());
}

// Listing through the model's own store.
class HistoryListStoreTest : public ::testing::Test, protected testing::HistoryModelFixture {};

TEST_F(HistoryListStoreTest, SearchesTheStoreWithTheTextAsTypedAndListsAllForAnEmptyText) {
  auto drafts = testing::numberedDrafts(3);
  // The non-ASCII text lets the test check that an uppercase query finds a mixed-case entry.
  drafts[1].finalText = "Grüße aus Zürich";
  drafts[1].applicationName = "Mail";
  fill(drafts);
  enabled = false;  // saving off does not touch listing
  make();
  // Building the model does not open the store; opens is still 0 until the first load.
  EXPECT_EQ(opens, 0);

  model->setSearchText("ZÜRICH");
  executor->advance(200ms);
  // The store answers asynchronously, so settle waits until loading ends.
  ASSERT_TRUE(settle([&] { return !model->isLoading(); }));
  EXPECT_THAT(listedTexts(), ElementsAre("Grüße aus Zürich"));
  EXPECT_FALSE(model->storageEnabled());

  model->setSearchText("");
  executor->advance(200ms);
  ASSERT_TRUE(settle([&] { return !model->isLoading(); }));
  EXPECT_THAT(listedTexts(), ElementsAre("Entry 0", "Grüße aus Zürich", "Entry 2"));
  // Both searches share one opened store.
  EXPECT_EQ(opens, 1);
}

TEST_F(HistoryListStoreTest, AStoreThatCannotBeOpenedIsTriedAgainAtTheNextLoad) {
  fill(testing::numberedDrafts(2));
  failOpen = true;
  make();
  // With failOpen set the store cannot be opened, and the load reports the same line as any other
  // failed load.
  run(model->reload());
  EXPECT_EQ(model->errorMessage(), "History could not be loaded. Try Refresh.");
  EXPECT_TRUE(model->entries().empty());

  failOpen = false;
  run(model->reload());
  // The second reload opens the store again instead of keeping the failure, so opens counts both
  // attempts.
  EXPECT_EQ(opens, 2);
  EXPECT_FALSE(model->errorMessage());
  EXPECT_THAT(listedTexts(), ElementsAre("Entry 0", "Entry 1"));
}

TEST_F(HistoryListStoreTest, ASearchFunctionKeepsListingAwayFromTheStore) {
  testing::FakeSearch fake;
  search = fake.function();
  make();
  model->start(model->reload());
  executor->runUntilIdle();
  EXPECT_EQ(fake.calls.size(), 1u);
  // A search function given to the model replaces the store entirely: it is queried and the store
  // is never opened.
  EXPECT_EQ(opens, 0);
}

}  // namespace
}  // namespace quorvane
