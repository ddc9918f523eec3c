/*
 * Tests that copying a transcript puts its final text on the pasteboard unchanged and that a
 * refused copy leaves the existing contents alone.
 */
#include <gtest/gtest.h>

#include <memory>

#include "app/history/TranscriptCopy.h"
#include "modules/history/testing/HistoryDrafts.h"
#include "modules/history/testing/TaskRunner.h"
#include "platform/foundation/testing/FakePasteboard.h"
#include "platform/foundation/testing/TemporaryFolder.h"

namespace quorvane {
namespace {

TEST(TranscriptCopy, PutsTheFinalTextOnTheClipboardAndAFailureKeepsWhatWasThere) {
  platform::testing::TemporaryFolder folder;
  testing::TaskRunner runner;
  HistoryStore store(folder / "history.sqlite3");
  const auto entry =
      runner.run(store.insert(testing::makeDraft(1'700'000'000, " Final\ntext "), nullptr));
  ASSERT_TRUE(entry);
  platform::testing::FakePasteboard pasteboard;

  EXPECT_EQ(copyTranscript(pasteboard, *entry), "Copied transcript.");
  // The leading and trailing spaces and the newline are copied exactly as stored.
  EXPECT_EQ(pasteboard.contents, " Final\ntext ");

  pasteboard.contents = "the user's own";
  pasteboard.refuses = true;
  EXPECT_EQ(copyTranscript(pasteboard, *entry),
            std::unexpected(std::string("Could not copy the transcript. Try again.")));
  // The refused copy reports its message and keeps what the user had on the clipboard.
  EXPECT_EQ(pasteboard.contents, "the user's own");
}

}  // namespace
}  // namespace quorvane
