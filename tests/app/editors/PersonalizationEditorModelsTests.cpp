/*
 * Tests the dictionary and snippet editor models and the presentation() view state they produce,
 * against real stores that read and write JSON documents in a temporary folder. Main-loop work
 * runs only when the test calls executor->runUntilIdle(). Each test therefore triggers an action,
 * drains the executor, then inspects presentation fields such as the status line, rows, error
 * message, add and undo flags and deletion prompt. A save reports acceptance through a callback,
 * and a refused save leaves the store's message in errorMessage(). A parameterised suite covers
 * how aliasesFromEditorText splits multi-line editor text.
 */
#include "app/editors/PersonalizationEditorModels.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/editors/PersonalizationSectionPresentation.h"
#include "platform/foundation/ManualExecutor.h"
#include "platform/foundation/WorkerQueues.h"
#include "tests/app/TestSupport.h"

namespace quorvane {
namespace {

using DictionaryItem = DictionaryStore::Item;
using SnippetItem = SnippetStore::Item;

// The editor models on real stores over documents in a temporary folder; the stores work inline
// so that the virtual main loop sees every step.
class PersonalizationEditorModelsTest : public ::testing::Test {
 protected:
  // The model gets a factory rather than a store; the factory holds its own copy of the document
  // path.
  std::shared_ptr<DictionaryEditorModel> dictionaryModel() {
    auto path = folder / "dictionary.json";
    return makeDictionaryEditorModel({executor, worker}, session, [path] {
      return std::make_shared<DictionaryStore>(path,
                                               std::make_shared<platform::InlineWorkerQueue>());
    });
  }
  // Same arrangement as the dictionary model, over snippets.json.
  std::shared_ptr<SnippetEditorModel> snippetModel() {
    auto path = folder / "snippets.json";
    return makeSnippetEditorModel({executor, worker}, session, [path] {
      return std::make_shared<SnippetStore>(path, std::make_shared<platform::InlineWorkerQueue>());
    });
  }

  // Runs one save to completion and returns the callback's answer, or nullopt if the callback had
  // not run by the time the executor went idle.
  template <class Model, class Item>
  std::optional<bool> save(Model& model, Item item) {
    std::optional<bool> result;
    model.save(std::move(item), [&result](bool accepted) { result = accepted; });
    executor->runUntilIdle();
    return result;
  }

  // Each test gets a fresh fixture and so a fresh folder, so documents never carry over between
  // tests.
  test::TemporaryFolder folder;
  // Models advance only when this executor's queued work is run through runUntilIdle.
  std::shared_ptr<platform::ManualExecutor> executor = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<platform::InlineWorkerQueue> worker =
      std::make_shared<platform::InlineWorkerQueue>();
  std::shared_ptr<PersonalizationEditingSession> session =
      std::make_shared<PersonalizationEditingSession>();
};

TEST_F(PersonalizationEditorModelsTest, AMissingDocumentLoadsEmptyAndTheFirstSaveCreatesIt) {
  auto model = dictionaryModel();
  // Before a load, the model reports loading and keeps Add disabled.
  EXPECT_EQ(presentation(*model).statusLine, "Loading dictionary…");
  EXPECT_FALSE(presentation(*model).addEnabled);

  model->load();
  executor->runUntilIdle();
  EXPECT_EQ(presentation(*model).statusLine, "No dictionary words yet.");
  // Loading a missing document shows the empty state but creates no file.
  EXPECT_FALSE(std::filesystem::exists(folder / "dictionary.json"));

  // The store trims the preferred spelling and each alias, and the model lists the trimmed form it
  // read back.
  EXPECT_EQ(save(*model, DictionaryItem{.preferred = "  Quorvane ", .aliases = {" cor vane"}}),
            true);
  EXPECT_TRUE(std::filesystem::exists(folder / "dictionary.json"));
  ASSERT_EQ(model->items().size(), 1u);
  EXPECT_EQ(model->items()[0].preferred, "Quorvane") << "the list shows the store's stored form";
  EXPECT_EQ(model->items()[0].aliases, std::vector<std::string>{"cor vane"});
}

TEST_F(PersonalizationEditorModelsTest, StoreRefusalsAreShownWithTheirTexts) {
  auto dictionary = dictionaryModel();
  auto snippets = snippetModel();
  dictionary->load();
  snippets->load();
  executor->runUntilIdle();

  // Each case keeps the save's answer, the model's message after it, and the message expected.
  struct Case {
    std::optional<bool> saved;
    std::optional<std::string> message;
    std::string expected;
  };
  std::vector<Case> cases;
  // Generic over both models, so dictionary and snippet refusals share one check loop.
  auto record = [&](auto& model, auto item, std::string expected) {
    auto saved = save(model, std::move(item));
    cases.push_back({saved, model.errorMessage(), std::move(expected)});
  };
  record(*dictionary, DictionaryItem{.preferred = " "}, "Enter a preferred spelling.");
  // Two trailing line feeds leave one empty alias after the editor split, and the store refuses
  // it.
  record(*dictionary, DictionaryItem{.preferred = "A", .aliases = aliasesFromEditorText("x\n\n")},
         "Remove empty aliases or enter a spoken alias.");
  record(*dictionary, DictionaryItem{.preferred = "A", .aliases = {"one\ntwo"}},
         "Spoken aliases must fit on one line.");
  // Saved first, so the next alias collides with it.
  ASSERT_EQ(save(*dictionary, DictionaryItem{.preferred = "York", .aliases = {"yorke"}}), true);
  // The duplicate check folds case and diacritics, so YORKÉ meets the stored yorke, and the
  // message quotes the stored form.
  record(*dictionary, DictionaryItem{.preferred = "B", .aliases = {"YORKÉ"}},
         "The alias “yorke” is already used, including by disabled items.");
  // Once spaces and the terminator are set aside, nothing is left of this trigger.
  record(*snippets, SnippetItem{.trigger = " ? ", .replacement = "x"},
         "Enter a spoken trigger containing more than whitespace or a sentence terminator.");
  ASSERT_EQ(save(*snippets, SnippetItem{.trigger = "sign off", .replacement = "Ada"}), true);
  // Case, doubled spaces and a trailing exclamation mark are ignored when triggers are compared,
  // so this clashes with sign off.
  record(*snippets, SnippetItem{.trigger = "Sign  off!", .replacement = "y"},
         "The trigger “sign off” is already used, including by disabled snippets.");

  for (const Case& c : cases) {
    EXPECT_EQ(c.saved, false) << c.expected;
    EXPECT_EQ(c.message, c.expected);
  }
}

TEST_F(PersonalizationEditorModelsTest, AnUnreadableDocumentIsUnavailableUntilARefreshOpensIt) {
  // Version 2 makes the store refuse to open. The model then shows the store's message and keeps
  // Add disabled.
  test::writeFile(folder / "snippets.json", R"({"items": [], "version": 2})");
  auto model = snippetModel();
  model->load();
  executor->runUntilIdle();
  auto shown = presentation(*model);
  EXPECT_EQ(shown.statusLine, "Snippets unavailable. Try Refresh.");
  EXPECT_EQ(shown.errorMessage,
            "Snippet format 2 is not supported. Preserve snippets.json and open it with a "
            "compatible Quorvane version.");
  EXPECT_FALSE(shown.addEnabled);

  // Rewriting the document and loading again recovers without a new model.
  test::writeFile(folder / "snippets.json", R"({"items": [], "version": 1})");
  model->load();
  executor->runUntilIdle();
  shown = presentation(*model);
  EXPECT_EQ(shown.statusLine, "No snippets yet.");
  EXPECT_EQ(shown.errorMessage, std::nullopt);
}

TEST_F(PersonalizationEditorModelsTest, RowsStatusLinesAndTheDeletionPrompt) {
  auto dictionary = dictionaryModel();
  auto snippets = snippetModel();
  dictionary->load();
  snippets->load();
  executor->runUntilIdle();
  DictionaryItem word{.preferred = "Kilimanjaro"};
  DictionaryItem spoken{.preferred = "Quorvane", .aliases = {"cor vane", "quor vain"}};
  SnippetItem empty{.trigger = "blank", .replacement = ""};
  ASSERT_EQ(save(*dictionary, word), true);
  ASSERT_EQ(save(*dictionary, spoken), true);
  ASSERT_EQ(save(*snippets, empty), true);

  auto rows = presentation(*dictionary).rows;
  ASSERT_EQ(rows.size(), 2u);
  // The first row holds the id, the enabled flag, the title, the detail and three action labels;
  // an item without aliases gets Prompt spelling only as its detail.
  EXPECT_EQ(rows[0], (PersonalizationSectionRow{word.id, true, "Kilimanjaro",
                                                "Prompt spelling only", "Enable Kilimanjaro",
                                                "Edit Kilimanjaro", "Delete Kilimanjaro"}));
  // Aliases are joined with a comma and a space.
  EXPECT_EQ(rows[1].detail, "cor vane, quor vain");
  // A snippet with an empty replacement is described instead of shown blank.
  EXPECT_EQ(presentation(*snippets).rows.at(0).detail, "Empty replacement");

  struct StatusCase {
    std::string searchText;
    std::size_t rows;
    std::optional<std::string> statusLine;
  };
  // A partial-word search narrows the rows, and a search of spaces shows everything. A search with
  // no match gets a status line; searches with matches leave it empty.
  for (const StatusCase& c :
       {StatusCase{"manj", 1, std::nullopt}, StatusCase{"   ", 2, std::nullopt},
        StatusCase{"zzz", 0, "No matching words."}}) {
    dictionary->setSearchText(c.searchText);
    auto shown = presentation(*dictionary);
    EXPECT_EQ(shown.rows.size(), c.rows) << c.searchText;
    EXPECT_EQ(shown.statusLine, c.statusLine) << c.searchText;
  }
  snippets->setSearchText(" ");
  // Deleting an enabled snippet asks first, and the prompt carries the item's id.
  snippets->requestDelete(empty.id);
  executor->runUntilIdle();
  auto shown = presentation(*snippets);
  ASSERT_TRUE(shown.deletionPrompt);
  EXPECT_EQ(*shown.deletionPrompt,
            (PersonalizationDeletionPrompt{
                "Delete enabled snippet?",
                "Delete “blank”? Undo is available until your next change or when Settings closes.",
                "Delete Snippet", empty.id}));
  snippets->confirmDeletion();
  executor->runUntilIdle();
  shown = presentation(*snippets);
  // After the only snippet goes, the status line speaks of no matching snippets, not of no
  // snippets, because the one-space search is still set; undo is now offered.
  EXPECT_EQ(shown.statusLine, "No matching snippets.") << "a search of spaces is not empty";
  EXPECT_TRUE(shown.undoEnabled);
}

struct AliasTextCase {
  const char* text;
  std::vector<std::string> aliases;
  // Only the input text is printed, so failing parameters read clearly in test output.
  friend void PrintTo(const AliasTextCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class AliasesFromEditorTextTest : public ::testing::TestWithParam<AliasTextCase> {};

TEST_P(AliasesFromEditorTextTest, SplitsAtLineFeedsAndDropsOneTrailingEmptyLine) {
  EXPECT_EQ(aliasesFromEditorText(GetParam().text), GetParam().aliases);
}

// A final line feed ends the last line rather than opening an empty one, so exactly one trailing
// empty line is dropped. Further empty lines and whitespace-only lines stay as aliases: a lone
// line feed gives one empty alias, and empty text gives none.
INSTANTIATE_TEST_SUITE_P(
    Cases, AliasesFromEditorTextTest,
    ::testing::Values(AliasTextCase{"", {}}, AliasTextCase{"cor vane", {"cor vane"}},
                      AliasTextCase{"cor vane\nquor vain", {"cor vane", "quor vain"}},
                      AliasTextCase{"cor vane\n", {"cor vane"}},
                      AliasTextCase{"cor vane\n\n", {"cor vane", ""}},
                      AliasTextCase{"a\n\nb", {"a", "", "b"}}, AliasTextCase{" \n", {" "}},
                      AliasTextCase{"\n", {""}}));

}  // namespace
}  // namespace quorvane
