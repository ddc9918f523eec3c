/*
 * Checks the personalization coordinator, which captures a snapshot of the dictionary and snippet
 * documents and applies it to transcripts. The fixture points both documents into a temporary
 * folder, runs each capture to completion with runTask, counts how often the snippet source is
 * reached and captures the log. Each test can therefore see whether the snippet document was read
 * and which failure line was logged. The tests expect three outcomes: missing files yield empty
 * tables, any broken document yields a snapshot with no tables and the fallback warning, and a
 * throwing step passes the transcript through with that warning.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/personalization/PersonalizationCoordinator.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/WorkerQueues.h"
#include "tests/app/TestSupport.h"

namespace quorvane {
namespace {

using Coordinator = PersonalizationCoordinator;
using test::runTask;
using test::writeFile;

// Copied into a std::string so it compares directly with the optional warning strings of Snapshot
// and Result.
const std::string warning(Coordinator::fallbackWarning);
// Expected as the last log message after a capture that meets a broken document.
const std::string acquisitionLine =
    "[personalization] snapshot acquisition failed; using original transcript";
// Expected once for each transformation step that throws, so twice in the failing-steps test.
const std::string transformationLine =
    "[personalization] transformation failed; using original transcript";

// Two enabled entries. The second one's preferred spelling equals the trigger in validSnippets, so
// its alias "sine of" can reach that snippet through the dictionary step.
const std::string validDictionary = R"({"version": 1, "items": [
    {"id": "00000000-0000-4000-8000-000000000001", "preferred": "Quorvane", "aliases": ["cor vane"],
     "isEnabled": true},
    {"id": "00000000-0000-4000-8000-000000000002", "preferred": "sign off", "aliases": ["sine of"],
     "isEnabled": true}]})";
// The id is lower case here, while the test parses it in upper case and still expects it to equal
// the id in the result.
const std::string validSnippets = R"({"version": 1, "items": [
    {"id": "00000000-0000-4000-8000-0000000000aa", "trigger": "sign off", "replacement": "Best,\nAda",
     "isEnabled": true}]})";

// Fresh per test: a temporary root, both document paths under it, one worker queue shared by both
// sources, a read counter and a log capture.
struct CoordinatorTest : ::testing::Test {
  test::TemporaryFolder root;
  // Neither document exists until a test writes it. The first test checks that a capture with no
  // documents creates no folder.
  std::filesystem::path dictionaryFile = root.path() / "Quorvane" / "dictionary.json";
  std::filesystem::path snippetsFile = root.path() / "Quorvane" / "snippets.json";
  std::shared_ptr<platform::WorkerQueue> storeQueue =
      std::make_shared<platform::InlineWorkerQueue>();
  // The broken cases expect 0 when the dictionary is broken, showing that capture does not reach
  // the snippet source after a dictionary failure.
  int snippetReads = 0;
  platform::ScopedLogCapture log;

  // The snippet lambda bumps snippetReads before delegating, so the counter records whether
  // capture called this source at all.
  Coordinator::Snapshot capture() {
    return runTask(Coordinator::capture(
        [this] { return Coordinator::dictionarySnapshot(dictionaryFile, storeQueue); },
        [this] {
          ++snippetReads;
          return Coordinator::snippetSnapshot(snippetsFile, storeQueue);
        }));
  }
};

TEST_F(CoordinatorTest, MissingDocumentsGiveEmptyTablesAndNoPrompt) {
  Coordinator::Snapshot snapshot = capture();
  ASSERT_TRUE(snapshot.dictionary);
  ASSERT_TRUE(snapshot.snippets);
  EXPECT_TRUE(snapshot.dictionary->items().empty());
  EXPECT_TRUE(snapshot.snippets->items().empty());
  EXPECT_FALSE(snapshot.warning);
  EXPECT_FALSE(snapshot.prompt());
  // Result reads as input text, output text, fired snippet id and warning. With empty tables
  // nothing changes and no warning is set.
  EXPECT_EQ(Coordinator::process("cor vane", snapshot),
            (Coordinator::Result{"cor vane", "cor vane", std::nullopt, std::nullopt}));
  // Capturing only reads; no folder is created for documents that are not there.
  EXPECT_FALSE(std::filesystem::exists(root.path() / "Quorvane"));
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(CoordinatorTest, DictionaryThenWholeUtteranceSnippet) {
  writeFile(dictionaryFile, validDictionary);
  writeFile(snippetsFile, validSnippets);
  Coordinator::Snapshot snapshot = capture();
  EXPECT_FALSE(snapshot.warning);
  // The prompt joins the enabled preferred spellings with ", " in document order.
  EXPECT_EQ(snapshot.prompt(), "Quorvane, sign off");

  // The alias is replaced inside a longer utterance and the period is kept. "Ask Quorvane." is not
  // a trigger, so no snippet id is set.
  EXPECT_EQ(Coordinator::process("Ask cor vane.", snapshot),
            (Coordinator::Result{"Ask cor vane.", "Ask Quorvane.", std::nullopt, std::nullopt}));
  // The alias turns the utterance into the trigger; the replacement takes the whole text.
  auto signOff = *platform::Uuid::parse("00000000-0000-4000-8000-0000000000AA");
  // "Sine of." becomes the trigger "sign off" through the alias, despite the capital and period,
  // and the replacement then takes the whole text.
  EXPECT_EQ(Coordinator::process("Sine of.", snapshot),
            (Coordinator::Result{"Sine of.", "Best,\nAda", signOff, std::nullopt}));
  // Empty and whitespace-only inputs come back unchanged, with no snippet and no warning.
  for (std::string blank : {"", "  \n"}) {
    EXPECT_EQ(Coordinator::process(blank, snapshot),
              (Coordinator::Result{blank, blank, std::nullopt, std::nullopt}));
  }
}

// One broken layout of the documents; snippetReads is how many times capture is expected to call
// the snippet source.
struct BrokenCase {
  std::string name;
  std::string dictionary;
  std::optional<std::string> snippets;
  int snippetReads;
};

TEST_F(CoordinatorTest, BrokenDocumentsGiveTheWarningSnapshot) {
  // The first two cases break the dictionary (0 snippet reads); the last two break the snippets
  // after a good dictionary (1 read).
  const std::vector<BrokenCase> cases = {
      {"corrupt dictionary", "{\"version\": 1, \"items\": [", validSnippets, 0},
      {"dictionary of another version", R"({"version": 2, "items": []})", validSnippets, 0},
      {"corrupt snippets", validDictionary, "not json", 1},
      {"snippets of another version", validDictionary, R"({"version": 0, "items": []})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dictionaryFile, c.dictionary);
    writeFile(snippetsFile, *c.snippets);
    // Reset per case, so each case counts and logs only its own capture.
    snippetReads = 0;
    log.clear();
    Coordinator::Snapshot snapshot = capture();
    EXPECT_EQ(snippetReads, c.snippetReads);
    // Even the document that parsed is dropped: one broken document leaves both tables absent.
    EXPECT_FALSE(snapshot.dictionary);
    EXPECT_FALSE(snapshot.snippets);
    EXPECT_EQ(snapshot.warning, warning);
    EXPECT_FALSE(snapshot.prompt());
    EXPECT_EQ(Coordinator::process("cor vane", snapshot),
              (Coordinator::Result{"cor vane", "cor vane", std::nullopt, warning}));
    std::vector<std::string> messages = log.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), acquisitionLine);
  }
}

// The co_return makes this a coroutine, so the throw happens inside the task's body and surfaces
// when capture awaits it, not when the source is called.
platform::Task<DictionaryStore::Snapshot> cancelledSource() {
  throw platform::CancellationError();
  co_return DictionaryStore::Snapshot();
}

// Capture is expected to rethrow cancellation as it is and to log nothing, unlike the
// broken-document failures.
TEST_F(CoordinatorTest, CancellationIsNotAFailure) {
  EXPECT_THROW(
      runTask(Coordinator::capture(
          cancelledSource, [] { return Coordinator::snippetSnapshot("/nonexistent/s.json"); })),
      platform::CancellationError);
  EXPECT_TRUE(log.messages().empty());
}

TEST(PersonalizationCoordinator, TheWarningDecides) {
  DictionaryStore::Snapshot dictionary(
      DictionaryStore::validated({{.preferred = "Quorvane", .aliases = {"cor vane"}}}));
  SnippetStore::Snapshot snippets(
      SnippetStore::validated({{.trigger = "cor vane", .replacement = "x"}}));
  // Any warning that is present, whatever its text, overrides the tables, even though they hold
  // both a matching alias and a matching trigger.
  Coordinator::Snapshot warned{dictionary, snippets, std::string()};
  EXPECT_FALSE(warned.prompt());
  // The transcript passes unchanged and the warning is carried into the result.
  EXPECT_EQ(Coordinator::process("cor vane", warned),
            (Coordinator::Result{"cor vane", "cor vane", std::nullopt, std::string()}));

  // Passthrough has no tables and no warning, so text passes with no warning either.
  Coordinator::Snapshot passthrough = Coordinator::Snapshot::passthrough();
  EXPECT_FALSE(passthrough.prompt());
  EXPECT_EQ(Coordinator::process("cor vane", passthrough),
            (Coordinator::Result{"cor vane", "cor vane", std::nullopt, std::nullopt}));

  // A dictionary whose only entry is disabled gives no prompt.
  Coordinator::Snapshot disabledOnly{
      DictionaryStore::Snapshot({{.preferred = "Off", .isEnabled = false}}), std::nullopt,
      std::nullopt};
  EXPECT_FALSE(disabledOnly.prompt());
  // Pins the fallback warning at exactly 100 characters.
  EXPECT_EQ(Coordinator::fallbackWarning.size(), 100u);
}

TEST(PersonalizationCoordinator, FailingStepsPassTheTranscriptThrough) {
  platform::ScopedLogCapture log;
  Coordinator::Snapshot snapshot{DictionaryStore::Snapshot(), SnippetStore::Snapshot(),
                                 std::nullopt};
  // Injected in place of the dictionary step, as the third argument of process.
  auto failingDictionary = [](const DictionaryStore::Snapshot&, const std::string&) -> std::string {
    throw std::runtime_error("dictionary");
  };
  auto failingSnippets = [](const SnippetStore::Snapshot&,
                            const std::string&) -> std::optional<SnippetStore::Item> {
    throw std::runtime_error("snippets");
  };
  const Coordinator::Result passed{"text", "text", std::nullopt,
                                   std::string(Coordinator::fallbackWarning)};
  // Each thrown step yields the passthrough result with the fallback warning and one
  // transformation log line.
  EXPECT_EQ(Coordinator::process("text", snapshot, failingDictionary), passed);
  EXPECT_EQ(Coordinator::process("text", snapshot, {}, failingSnippets), passed);
  EXPECT_EQ(log.messages(), std::vector<std::string>(2, transformationLine));
}

TEST(PersonalizationCoordinator, SnapshotsCompareTheirItemsInOrder) {
  DictionaryStore::Item a{.preferred = "A"};
  DictionaryStore::Item b{.preferred = "B"};
  auto with = [](std::vector<DictionaryStore::Item> items) {
    return Coordinator::Snapshot{DictionaryStore::Snapshot(std::move(items)),
                                 SnippetStore::Snapshot(), std::nullopt};
  };
  EXPECT_EQ(with({a, b}), with({a, b}));
  // Item order counts in equality.
  EXPECT_FALSE(with({a, b}) == with({b, a}));
  // An absent table differs from an empty one, and a present warning makes two snapshots differ.
  EXPECT_FALSE(with({}) ==
               (Coordinator::Snapshot{std::nullopt, SnippetStore::Snapshot(), std::nullopt}));
  EXPECT_FALSE(with({}) ==
               (Coordinator::Snapshot{DictionaryStore::Snapshot(), SnippetStore::Snapshot(), "w"}));
  // Passthrough is expected to equal a default-constructed snapshot.
  EXPECT_EQ(Coordinator::Snapshot::passthrough(), Coordinator::Snapshot{});
}

}  // namespace
}  // namespace quorvane
