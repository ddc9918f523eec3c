/*
 * Tests the history view model's actions on single entries: copying text, finding and playing a
 * kept recording, revealing it, deleting entries, and retrying a transcription from its recording.
 * Each test fills a real store in a temporary folder, builds the model with the fixture's fakes,
 * and runs the model's operations to their end on the manual executor. It then checks the model's
 * notice and error lines, what the fakes recorded, and what the database holds. Retries go through
 * a static coroutine that records the recording path, runs an optional hook standing for the user
 * acting meanwhile, waits one second and then answers or throws.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/Logger.h"
#include "tests/app/history/HistoryViewModelTesting.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Entry;
using RetryTranscript = HistoryViewModel::RetryTranscript;
using Deletion = HistoryViewModel::Deletion;

// The model over a real store holding `count` entries (each with its recording kept), listed.
struct ActionsFixture : testing::HistoryModelFixture {
  // The database and recording files are filled before the model is built, and the reload then
  // lists the first page. With the default of 3, entries 0 to 2 read "Entry 0" to "Entry 2",
  // newest first.
  void listed(int count = 3) {
    drafts = fill(testing::numberedDrafts(count));
    make();
    run(model->reload());
  }
  // Uses at(), so an index past the listed entries throws std::out_of_range instead of reading
  // past the end.
  const Entry& entry(std::size_t index) const { return model->entries().at(index); }
  // Dereferences the entry's recording name, so this only holds for entries whose draft kept one,
  // as every numbered draft does.
  fs::path recordingOf(std::size_t index) const {
    return recordings / *entry(index).recordingFilename();
  }

  // The drafts as fill returned them.
  std::vector<HistoryStore::Draft> drafts;
};

class HistoryActionsTest : public ::testing::Test, public ActionsFixture {};

// Entry 1 is the second newest, so its final text is "Entry 1". The refused copy must leave the
// user's clipboard text in place and log the same line it shows.
TEST_F(HistoryActionsTest, CopyPutsTheFinalTextOnTheClipboardOrKeepsTheClipboardWhenRefused) {
  platform::ScopedLogCapture log;
  listed();
  pasteboard->refuses = true;
  pasteboard->contents = "the user's own text";
  model->copy(entry(1));
  EXPECT_EQ(model->errorMessage(), "Could not copy the transcript. Try again.");
  EXPECT_EQ(pasteboard->contents, "the user's own text");
  EXPECT_THAT(log.messages(), ElementsAre("[History] Could not copy the transcript. Try again."));

  pasteboard->refuses = false;
  model->copy(entry(1));
  // Once the pasteboard accepts, the notice replaces the earlier error, and the error line is
  // cleared.
  EXPECT_EQ(pasteboard->contents, "Entry 1");
  EXPECT_EQ(model->notice(), "Copied transcript.");
  EXPECT_FALSE(model->errorMessage());
}

// The model was given its folder as recordings/sub/..; fs::path compares element by element, so
// the URL must come back without that detour to equal the file.
TEST_F(HistoryActionsTest, ARecordingIsKeptOnlyAsARegularFileOfItsOwnNameInARealFolder) {
  listed(1);
  const fs::path file = recordingOf(0);
  EXPECT_EQ(model->audioURL(entry(0)), file);

  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"missing file", [&] { fs::remove(file); }},
      {"a folder in its place",
       [&] {
         fs::remove(file);
         fs::create_directory(file);
       }},
      {"a link in its place",
       [&] {
         fs::rename(file, root.path() / "elsewhere.wav");
         fs::create_symlink(root.path() / "elsewhere.wav", file);
       }},
  };
  // Each case breaks the file, expects no URL, then puts a regular "RIFF" file back and expects
  // the URL again, so every case starts from a working recording.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    EXPECT_FALSE(model->audioURL(entry(0)));
    // remove_all clears the folder case and removes the link itself rather than its target; both
    // removals are harmless no-ops when nothing is there.
    fs::remove_all(file);
    fs::remove(root.path() / "elsewhere.wav");
    platform::testing::writeFile(file, "RIFF");
    EXPECT_TRUE(model->audioURL(entry(0)));
  }
}

// One entry has no name and the other names a file that does exist. So neither URL is refused for
// lack of a file.
TEST_F(HistoryActionsTest, EntriesWithoutOneOfTheApplicationsRecordingNamesHaveNoRecording) {
  auto drafts = testing::numberedDrafts(2);
  drafts[0].recordingFilename.reset();
  drafts[1].recordingFilename = "notes.wav";
  fill(drafts);
  platform::testing::writeFile(recordings / "notes.wav", "RIFF");
  make();
  run(model->reload());
  EXPECT_FALSE(model->audioURL(entry(0)));
  EXPECT_FALSE(model->audioURL(entry(1)));
}

// recordings becomes a link to real, and parent/link points back at the root, so parent/link/real
// reaches the real folder through a link.
TEST_F(HistoryActionsTest, NoRecordingIsKeptWhenTheFolderIsOrLiesInASymbolicLink) {
  fill(testing::numberedDrafts(1));
  const fs::path real = root.path() / "real";
  fs::rename(recordings, real);
  fs::create_directory(root.path() / "parent");
  fs::create_symlink(real, recordings);
  fs::create_symlink(root.path(), root.path() / "parent" / "link");
  make();
  run(model->reload());
  EXPECT_FALSE(model->audioURL(entry(0)));

  // The entry came from the first model, whose recording name is looked up in each new model's
  // folder. Only the folder given directly, with no link on the way, yields a URL.
  auto inside = HistoryViewModel::create(
      {}, [this] { return std::make_shared<HistoryStore>(database); },
      root.path() / "parent" / "link" / "real", [] { return true; }, nullptr);
  EXPECT_FALSE(inside->audioURL(entry(0)));
  auto direct = HistoryViewModel::create(
      {}, [this] { return std::make_shared<HistoryStore>(database); }, real, [] { return true; },
      nullptr);
  EXPECT_TRUE(direct->audioURL(entry(0)));
}

// The first play had nothing to stop, and each later one stops its predecessor. That is why three
// plays give only two stops.
TEST_F(HistoryActionsTest, PlayingStopsTheEarlierPlaybackAndReportsEachOutcome) {
  listed();
  model->play(entry(0));
  ASSERT_EQ(players.size(), 1u);
  EXPECT_EQ(players[0]->file, recordingOf(0));
  EXPECT_TRUE(players[0]->playing);
  EXPECT_EQ(model->notice(), "Playing recording.");

  // A second entry, then the same one again: each time a new player from the start.
  model->play(entry(1));
  model->play(entry(1));
  ASSERT_EQ(players.size(), 3u);
  EXPECT_EQ(playerLog->plays, 3);
  EXPECT_EQ(playerLog->stops, 2);
  EXPECT_TRUE(players[2]->playing);

  // A missing recording leaves the playback going.
  fs::remove(recordingOf(2));
  model->play(entry(2));
  EXPECT_EQ(model->errorMessage(),
            "Recording unavailable. It may have been removed by audio retention.");
  EXPECT_EQ(model->notice(), "Playing recording.");
  EXPECT_TRUE(players[2]->playing);

  // A file the player cannot open stops the earlier playback all the same.
  playersOpen = false;
  model->play(entry(0));
  EXPECT_EQ(model->errorMessage(),
            "Recording could not be played. Try revealing it in the file manager.");
  EXPECT_FALSE(players[2]->playing);

  playersOpen = true;
  // The player is made but refuses to start, which reports the same line as a player that could
  // not be made.
  playersStart = false;
  model->play(entry(0));
  EXPECT_EQ(model->errorMessage(),
            "Recording could not be played. Try revealing it in the file manager.");

  playersStart = true;
  model->play(entry(1));
  EXPECT_FALSE(model->errorMessage());
  model->stopPlayback();
  EXPECT_FALSE(players.back()->playing);
}

// A successful reveal sets neither line. A missing file never reaches the revealer, so only the
// first file is listed.
TEST_F(HistoryActionsTest, RevealShowsTheRecordingOrSaysItIsGone) {
  listed(2);
  model->reveal(entry(0));
  EXPECT_THAT(revealer->revealed, ElementsAre(recordingOf(0)));
  EXPECT_FALSE(model->errorMessage());
  EXPECT_FALSE(model->notice());

  fs::remove(recordingOf(1));
  model->reveal(entry(1));
  EXPECT_EQ(revealer->revealed.size(), 1u);
  EXPECT_EQ(model->errorMessage(),
            "Recording unavailable. It may have been removed by audio retention.");
}

TEST_F(HistoryActionsTest, ARevealNoProgramCanShowSaysSoInTheWindow) {
  listed(1);
  // The copy sets a notice beforehand, so the test can show that a reveal failure leaves it
  // standing.
  model->copy(entry(0));
  model->reveal(entry(0));
  ASSERT_EQ(revealer->unavailables.size(), 1u);
  EXPECT_FALSE(model->errorMessage()) << "nothing is said before the desktop has answered";
  revealer->unavailables[0]();
  EXPECT_EQ(model->errorMessage(), "No file manager is available.");
  EXPECT_EQ(model->notice(), "Copied transcript.") << "a failure leaves the notice standing";

  // An answer that comes after the window's model is gone changes nothing.
  model->reveal(entry(0));
  auto late = revealer->unavailables.back();
  // The late answer runs after the only model pointer is released, and must not touch the model.
  model.reset();
  late();
}

// 150 entries span two pages of 100, so loadMore is needed to list all of them.
TEST_F(HistoryActionsTest, DeletingAnEntryKeepsItsRecordingAndItsRetriesAndReloadsTheFirstPage) {
  auto drafts = fill(testing::numberedDrafts(150));
  drafts.clear();
  make();
  run(model->reload());
  run(model->loadMore());
  ASSERT_EQ(model->entries().size(), 150u);
  const Entry removed = entry(0);
  const fs::path recording = recordingOf(0);

  // Requesting records the pending deletion without removing anything, and cancelling clears it.
  model->requestDelete(removed);
  EXPECT_EQ(model->pendingDeletion(), Deletion::entry(removed.id()));
  model->cancelDeletion();
  EXPECT_FALSE(model->pendingDeletion());

  model->requestDelete(removed);
  // After deletion only the first page is reloaded: 149 stored but 100 listed, with the new first
  // entry selected.
  run(model->confirmDeletion());
  EXPECT_FALSE(model->pendingDeletion());
  EXPECT_EQ(model->notice(), "History deleted. Recordings were kept.");
  EXPECT_TRUE(fs::exists(recording));
  EXPECT_EQ(stored().size(), 149u);
  EXPECT_EQ(model->entries().size(), 100u);
  EXPECT_EQ(model->selectedID(), entry(0).id());
  EXPECT_EQ(entry(0).finalText(), "Entry 1");

  // A second confirmation for the same entry still succeeds.
  model->setSelectedID(std::nullopt);
  // The entry is already gone, yet confirming it again is still reported as a success.
  run(model->confirmDeletion(Deletion::entry(removed.id())));
  EXPECT_EQ(model->notice(), "History deleted. Recordings were kept.");
  EXPECT_FALSE(model->errorMessage());

  model->requestDeleteAll();
  EXPECT_EQ(model->pendingDeletion(), Deletion::all());
  run(model->confirmDeletion());
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(model->entries().empty());
  EXPECT_FALSE(model->selectedID());
  EXPECT_TRUE(fs::exists(recording));
}

// The model's search is replaced by one that opens its own store and answers at once. Listing
// therefore works while the model's own store opener throws because of failOpen.
TEST_F(HistoryActionsTest, AFailedDeletionLeavesTheListAsItWas) {
  fill(testing::numberedDrafts(2));
  search = [this](std::string query, std::int64_t offset) {
    HistoryStore store(database);
    testing::TaskRunner runner;
    auto page = runner.run(store.search(query, offset, 100));
    return [](HistoryStore::Page page) -> platform::Task<HistoryStore::Page> {
      co_return page;
    }(std::move(page));
  };
  failOpen = true;
  make();
  run(model->reload());
  ASSERT_EQ(model->entries().size(), 2u);
  model->requestDeleteAll();
  run(model->confirmDeletion());
  // The failed delete-all clears the pending request, but the list and database keep both entries.
  EXPECT_EQ(model->errorMessage(), "History could not be deleted. Try again.");
  EXPECT_FALSE(model->pendingDeletion());
  EXPECT_EQ(model->entries().size(), 2u);
  EXPECT_EQ(stored().size(), 2u);
}

// Re-transcription through a retry function that the test controls.
struct RetryFixture : ActionsFixture {
  // make copies the fixture's retry function into the model, so it is set here before any model
  // exists. Tests that change retry must call make again.
  RetryFixture() {
    retry = [this](fs::path recording) { return transcribe(this, std::move(recording)); };
  }
  void setUpList(int count = 3) { listed(count); }

  // Answers with `answer`, or fails; `whileTranscribing` runs first, as the user acting meanwhile.
  static platform::Task<RetryTranscript> transcribe(RetryFixture* test, fs::path recording) {
    // The path is recorded and the hook runs before the one-second wait. The hook's changes
    // therefore land while the retry is still underway.
    test->transcribed.push_back(recording);
    if (test->whileTranscribing) test->whileTranscribing();
    co_await platform::sleepFor(1s);
    // With answer cleared, the retry fails with an exception instead of returning a transcript.
    if (!test->answer) throw std::runtime_error("transcription failed");
    co_return *test->answer;
  }

  // The retry run to its end, the transcription's second included.
  void retryEntry(std::size_t index) {
    bool finished = false;
    platform::spawn<void>({executor, std::make_shared<platform::InlineWorkerQueue>()},
                          model->retry(entry(index)),
                          [&finished](platform::TaskOutcome<void>) { finished = true; });
    ASSERT_TRUE(settle([&] {
      executor->advance(1s);
      return finished;
    }));
  }

  // Raw text, final text and language, in that order.
  std::optional<RetryTranscript> answer = RetryTranscript{"hello again", "Hello again.", "ja"};
  std::function<void()> whileTranscribing;
  std::vector<fs::path> transcribed;
};

class HistoryRetryTest : public ::testing::Test, public RetryFixture {};

// Entry 0 is taken from the list filtered by the search text, after the timers have run and
// loading has ended.
TEST_F(HistoryRetryTest, AKeptRecordingBecomesANewEntryOfferedForCopying) {
  setUpList();
  model->setSearchText("Entry 1");
  executor->advance(200ms);
  ASSERT_TRUE(settle([&] { return !model->isLoading(); }));
  const Entry original = entry(0);

  retryEntry(0);
  EXPECT_THAT(transcribed, ElementsAre(recordings / *original.recordingFilename()));
  EXPECT_FALSE(model->isRetrying());
  EXPECT_EQ(model->notice(), "Retry saved. Use Copy to copy the new text.");
  // Saving a retry clears the search and reloads the full list, so three entries plus the new one
  // give four, with the new entry first and selected.
  EXPECT_EQ(model->searchText(), "");
  ASSERT_EQ(model->entries().size(), 4u);
  const Entry added = entry(0);
  EXPECT_EQ(model->selectedID(), added.id());
  EXPECT_EQ(added.rawText(), "hello again");
  EXPECT_EQ(added.finalText(), "Hello again.");
  EXPECT_EQ(added.language(), "ja");
  EXPECT_EQ(added.retryOf(), original.id());
  EXPECT_EQ(added.recordingFilename(), original.recordingFilename());
  EXPECT_EQ(added.applicationName(), original.applicationName());
  EXPECT_EQ(added.bundleIdentifier(), original.bundleIdentifier());
  EXPECT_EQ(added.duration(), original.duration());
  EXPECT_EQ(added.mode(), original.mode());
  EXPECT_EQ(added.deliveryResult(), HistoryStore::DeliveryResult::copied);
  EXPECT_EQ(added.failureSummary(), "Retry result. Use Copy to place it on the clipboard.");
  EXPECT_GT(added.createdAt(), original.createdAt());

  // A retry of that retry points at it, on the same recording, and automatic stores no language.
  answer->language.reset();
  retryEntry(0);
  EXPECT_EQ(entry(0).retryOf(), added.id());
  EXPECT_EQ(entry(0).recordingFilename(), original.recordingFilename());
  EXPECT_FALSE(entry(0).language());
  // A retry never writes to the clipboard; the user copies it.
  EXPECT_EQ(pasteboard->writes, 0);
}

TEST_F(HistoryRetryTest, EachWayOfFailingShowsItsLineAndStoresNothing) {
  const struct {
    const char* what;
    std::function<void(RetryFixture&)> arrange;
    std::string message;
    bool transcribes;
  } cases[] = {
      {"the transcription fails", [](RetryFixture& t) { t.answer.reset(); },
       "Retry failed. Check the local model and recording, then try again.", true},
      {"blank texts come back",
       [](RetryFixture& t) {
         t.answer = RetryTranscript{"ok", " \n", std::nullopt};
       },
       "No speech detected in this recording.", true},
      {"the recording is gone", [](RetryFixture& t) { fs::remove(t.recordingOf(0)); },
       "Recording unavailable. Keep recordings to enable future retries.", false},
      {"the entry is deleted while it is transcribed",
       [](RetryFixture& t) {
         t.whileTranscribing = [&t] {
           HistoryStore store(t.database);
           testing::TaskRunner().run(store.deleteEntry(t.entry(0).id()));
         };
       },
       "The original history entry was deleted. Retry was not saved.", true},
      {"saving is switched off while it is transcribed",
       [](RetryFixture& t) { t.whileTranscribing = [&t] { t.enabled = false; }; },
       "Retry was not saved because history is disabled or the operation was cancelled.", true},
      {"the write switch is turned off while it is transcribed",
       [](RetryFixture& t) { t.whileTranscribing = [&t] { t.permission->setEnabled(false); }; },
       "Retry was not saved because history is disabled or the operation was cancelled.", true},
  };
  // Each case gets a fresh fixture of its own. The check allows fewer stored entries because the
  // deletion case removes the original.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RetryFixture test;
    test.setUpList();
    c.arrange(test);
    const auto before = test.stored().size();
    test.retryEntry(0);
    EXPECT_EQ(test.model->errorMessage(), c.message);
    EXPECT_EQ(test.transcribed.size(), c.transcribes ? 1u : 0u);
    EXPECT_FALSE(test.model->isRetrying());
    EXPECT_FALSE(test.model->notice());
    EXPECT_LE(test.stored().size(), before);
  }
}

TEST_F(HistoryRetryTest, SavingOffOrNoTranscriberRefusesBeforeStarting) {
  setUpList();
  enabled = false;
  bool everRetrying = false;
  // Records whether any change notification ever saw the model retrying. A refusal must not show
  // retrying even for a moment.
  auto subscription = model->objectWillChange().connect(
      [&] { everRetrying = everRetrying || model->isRetrying(); });
  retryEntry(0);
  EXPECT_EQ(model->errorMessage(),
            "Enable Save transcript history before retrying; cancelled retries must be started "
            "again.");
  EXPECT_FALSE(everRetrying);
  EXPECT_FALSE(model->isRetrying());

  enabled = true;
  // The model holds a copy of retry, so clearing it needs a new model and a reload.
  retry = {};
  make();
  run(model->reload());
  retryEntry(0);
  EXPECT_EQ(model->errorMessage(), "Transcription is unavailable.");
  EXPECT_TRUE(transcribed.empty());
}

// start launches without waiting. Once the first transcription is underway, the second retry and
// the confirmed deletion are ignored, and the pending request is left as it was.
TEST_F(HistoryRetryTest, WhileARetryRunsASecondRetryAndDeletionsAreIgnored) {
  setUpList();
  model->start(model->retry(entry(0)));
  ASSERT_TRUE(settle([&] { return transcribed.size() == 1; }));
  ASSERT_TRUE(model->isRetrying());
  model->start(model->retry(entry(1)));
  model->requestDeleteAll();
  model->start(model->confirmDeletion());
  executor->runUntilIdle();
  EXPECT_EQ(transcribed.size(), 1u);
  EXPECT_EQ(model->pendingDeletion(), Deletion::all());
  EXPECT_FALSE(model->errorMessage());

  // Finishing the first retry adds one entry to the three, and nothing was deleted.
  ASSERT_TRUE(settle([&] {
    executor->advance(1s);
    return !model->isRetrying();
  }));
  EXPECT_EQ(stored().size(), 4u);
}

// Changing the selection during the transcription still saves the retry. The list is not reloaded,
// though, so it keeps three entries, the user's selection, and no line.
TEST_F(HistoryRetryTest, AUserWhoChangedTheListMeanwhileKeepsItAndSeesNoLine) {
  setUpList();
  const auto firstID = entry(0).id();
  whileTranscribing = [this] { model->setSelectedID(entry(2).id()); };
  retryEntry(0);
  EXPECT_EQ(stored().size(), 4u);
  EXPECT_FALSE(model->notice());
  EXPECT_FALSE(model->errorMessage());
  EXPECT_EQ(model->selectedID(), entry(2).id());
  EXPECT_EQ(model->entries().size(), 3u);
  EXPECT_EQ(entry(0).id(), firstID);
}

}  // namespace
}  // namespace quorvane
