/*
 * Tests how HistoryWindowPresentation turns the history model's state into window text and button
 * states. presentation() reads the model and formats dates with fixedDate, so each check calls
 * shown() afresh after changing the model or the fixture. The first test replaces the fixture's
 * search with held searches that pause until release() is called, so loading states can be
 * inspected mid-flight. The others fill the fixture's store, build the model with make(), and run
 * a reload to completion before checking rows, the detail pane, the delivery-result titles,
 * disabled actions and the deletion prompt.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/history/HistoryWindowPresentation.h"
#include "tests/app/history/HistoryViewModelTesting.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Result = HistoryStore::DeliveryResult;

// Formats every timestamp as one fixed string, so captions can be compared exactly whatever the
// entries' times.
std::string fixedDate(HistoryStore::Timestamp) {
  return "1/2/26, 3:04";
}

// Searches that wait for the test to let them go, so a loading state can be looked at before
// the store answers.
struct HeldSearches {
  std::shared_ptr<HistoryStore> store;
  // Continuations of searches that are suspended before they reach the store, in the order they
  // started.
  std::deque<platform::Continuation<bool>> held;

  void release() {
    // The queue is swapped out before resuming, so a search that holds again while being resumed
    // waits for the next release instead of being resumed in this loop.
    auto waiting = std::exchange(held, {});
    for (auto& resume : waiting) resume(true);
  }
};

platform::Task<HistoryStore::Page> heldSearch(std::shared_ptr<HeldSearches> searches,
                                              std::string text, std::int64_t offset) {
  std::function<void(platform::Continuation<bool>)> hold =
      [searches](platform::Continuation<bool> resume) {
        searches->held.push_back(std::move(resume));
      };
  // Suspends until release() resumes the continuation; only after that does the real store get
  // queried.
  co_await platform::withContinuation<bool>(std::move(hold));
  auto page = searches->store->search(std::move(text), offset);
  co_return co_await std::move(page);
}

class HistoryWindowPresentationTest : public ::testing::Test,
                                      protected testing::HistoryModelFixture {
 protected:
  HistoryWindowPresentation shown() const { return presentation(*model, fixedDate); }
};

TEST_F(HistoryWindowPresentationTest, TheListLinesFollowLoadingEmptinessAndPaging) {
  // 120 entries give a full first page of 100 and a second page of 20.
  fill(testing::numberedDrafts(120));
  auto searches = std::make_shared<HeldSearches>();
  searches->store = std::make_shared<HistoryStore>(database);
  search = [searches](std::string text, std::int64_t offset) {
    return heldSearch(searches, std::move(text), offset);
  };
  make();
  // Before any load there are no rows, so the empty status shows and there is neither a load-more
  // button nor a detail pane.
  auto empty = shown();
  EXPECT_EQ(empty.listStatus, "No matching history");
  EXPECT_FALSE(empty.showsLoadMore);
  EXPECT_FALSE(empty.detail);

  model->setSearchText("Entry");
  // The loading state shows as soon as the text is typed, before the 200 ms delay has even ended.
  auto waiting = shown();
  EXPECT_TRUE(waiting.isLoading);
  EXPECT_EQ(waiting.listStatus, "Loading history…");
  executor->advance(200ms);
  // The delay has sent the search, which is now held; releasing it lets the store answer.
  searches->release();
  ASSERT_TRUE(settle([&] { return !model->isLoading(); }));

  auto page = shown();
  EXPECT_FALSE(page.listStatus);
  EXPECT_TRUE(page.showsLoadMore);
  EXPECT_TRUE(page.loadMoreEnabled);
  ASSERT_EQ(page.rows.size(), 100u);
  EXPECT_EQ(page.rows[0].text, "Entry 0");
  // The caption joins the application name and the formatted date with " · ".
  EXPECT_EQ(page.rows[0].caption, "TextEdit · 1/2/26, 3:04");

  // A load of more keeps the rows and disables the button while it runs.
  model->start(model->loadMore());
  // runUntilIdle only gets the second-page search into the held queue; it cannot finish until
  // released.
  executor->runUntilIdle();
  auto loadingMore = shown();
  EXPECT_TRUE(loadingMore.showsLoadMore);
  EXPECT_FALSE(loadingMore.loadMoreEnabled);
  EXPECT_EQ(loadingMore.rows.size(), 100u);
  EXPECT_EQ(loadingMore.listStatus, "Loading history…");
  searches->release();
  ASSERT_TRUE(settle([&] { return !model->isLoading(); }));
  // The second page held 20 rows, fewer than a page, so the button disappears.
  EXPECT_FALSE(shown().showsLoadMore);
}

TEST_F(HistoryWindowPresentationTest, TheDetailPaneShowsTheSelectedEntry) {
  auto drafts = testing::numberedDrafts(3);
  // Clearing the application name and language checks their fallback texts; the other fields keep
  // makeDraft's values.
  drafts[0].applicationName.reset();
  drafts[0].language.reset();
  drafts[0].duration = 1;
  drafts[0].failureSummary = "Text was copied to the clipboard instead of inserted.";
  drafts[1].language = "ja";
  drafts[1].duration = 12.34;
  drafts[1].retryOf = platform::Uuid::random();
  drafts[1].deliveryResult = Result::inserted;
  fill(drafts);
  make();
  run(model->reload());

  auto first = shown();
  EXPECT_EQ(first.rows[0].caption, "Application unavailable · 1/2/26, 3:04");
  ASSERT_TRUE(first.detail);
  EXPECT_EQ(first.detail->finalText, "Entry 0");
  EXPECT_EQ(first.detail->rawText, "hello world");
  // Durations show with one decimal: 1 becomes "1.0 seconds" and 12.34 becomes "12.3 seconds".
  EXPECT_EQ(first.detail->duration, "1.0 seconds");
  EXPECT_EQ(first.detail->language, "Automatic");
  EXPECT_EQ(first.detail->result, "Paste sent");
  EXPECT_EQ(first.detail->failureSummary, "Text was copied to the clipboard instead of inserted.");
  EXPECT_TRUE(first.detail->recordingAvailable);
  EXPECT_TRUE(first.detail->retryEnabled);
  EXPECT_EQ(first.detail->retryTitle, "Retry Transcription");

  model->setSelectedID(model->entries()[1].id());
  auto retried = shown();
  EXPECT_EQ(retried.detail->duration, "12.3 seconds");
  EXPECT_EQ(retried.detail->language, "ja");
  // An entry that retries another gets its own result title, even though its delivery result is
  // inserted.
  EXPECT_EQ(retried.detail->result, "Retry — ready to copy");

  model->setSelectedID(platform::Uuid::random());
  // An ID that matches no listed entry shows no detail pane.
  EXPECT_FALSE(shown().detail);
}

TEST_F(HistoryWindowPresentationTest, EachDeliveryResultHasItsTitle) {
  const struct {
    Result result;
    const char* title;
  } cases[] = {
      {Result::inserted, "Inserted"},          {Result::pasteDispatched, "Paste sent"},
      {Result::copied, "Copied to clipboard"}, {Result::failed, "Delivery failed"},
      {Result::cancelled, "Cancelled"},
  };
  std::vector<HistoryStore::Draft> drafts;
  for (const auto& c : cases) {
    // Each draft is one earlier than the one before, so the stored entries keep the order of cases
    // and entries[i] matches cases[i].
    auto draft = testing::makeDraft(1'800'000'000 - static_cast<double>(drafts.size()));
    // A retried entry would show the retry title instead, so retryOf is cleared to see each plain
    // result title.
    draft.retryOf.reset();
    draft.deliveryResult = c.result;
    drafts.push_back(draft);
  }
  const auto entries = testing::storedEntries(drafts);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(resultTitle(entries[i]), cases[i].title);
  }
}

TEST_F(HistoryWindowPresentationTest, ARetryOrSavingOffDisablesOnlyWhatTheyConcern) {
  fill(testing::numberedDrafts(2));
  make();
  run(model->reload());

  // The presentation reads this flag directly, so no rebuild is needed for it to take effect.
  enabled = false;
  auto savingOff = shown();
  EXPECT_EQ(savingOff.savingOffNotice,
            "Saving history is off. Existing entries remain available. Enable it in Settings to "
            "save new dictations or retries.");
  EXPECT_FALSE(savingOff.detail->retryEnabled);
  EXPECT_TRUE(savingOff.detail->recordingAvailable);
  EXPECT_TRUE(savingOff.detail->deleteEnabled);
  EXPECT_TRUE(savingOff.deleteAllEnabled);

  // The recording gone: its row is disabled, the entry's other actions are not.
  enabled = true;
  // With the recording file deleted, retry is disabled too, as well as the recording row.
  fs::remove(recordings / *model->entries()[0].recordingFilename());
  auto gone = shown();
  EXPECT_FALSE(gone.detail->recordingAvailable);
  EXPECT_FALSE(gone.detail->retryEnabled);
  EXPECT_TRUE(gone.detail->deleteEnabled);

  // While a retry runs.
  model->setSelectedID(model->entries()[1].id());
  // The retry sleeps for an hour so it is still running while the state is inspected.
  retry = [](fs::path) -> platform::Task<HistoryViewModel::RetryTranscript> {
    co_await platform::sleepFor(1h);
    co_return HistoryViewModel::RetryTranscript{};
  };
  // The retry function is taken when the model is built, so the model is rebuilt and reloaded.
  make();
  run(model->reload());
  model->setSelectedID(model->entries()[1].id());
  model->start(model->retry(model->entries()[1]));
  // Waits until the model reports retrying and the retry's sleep has put a deadline on the
  // executor.
  ASSERT_TRUE(settle([&] { return model->isRetrying() && executor->nextDeadline(); }));
  auto retrying = shown();
  EXPECT_FALSE(retrying.deleteAllEnabled);
  EXPECT_FALSE(retrying.detail->deleteEnabled);
  EXPECT_FALSE(retrying.detail->retryEnabled);
  EXPECT_EQ(retrying.detail->retryTitle, "Retrying…");
  EXPECT_TRUE(retrying.detail->recordingAvailable);
}

TEST_F(HistoryWindowPresentationTest, ThePendingDeletionPicksTheDialogsTitle) {
  fill(testing::numberedDrafts(1));
  make();
  run(model->reload());
  EXPECT_FALSE(shown().deletionPrompt);
  model->requestDeleteAll();
  EXPECT_EQ(shown().deletionPrompt,
            (HistoryDeletionPrompt{"Delete all transcript history?",
                                   "This cannot be undone. Audio recordings are not deleted."}));
  // A single-entry request replaces the pending delete-all, and the dialog title follows it.
  model->requestDelete(model->entries()[0]);
  EXPECT_EQ(shown().deletionPrompt->title, "Delete this transcript?");
  model->cancelDeletion();
  EXPECT_FALSE(shown().deletionPrompt);
}

}  // namespace
}  // namespace quorvane
