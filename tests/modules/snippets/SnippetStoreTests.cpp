/*
 * Tests how SnippetStore keeps snippets.json: it loads the file on construction and applies add,
 * update and delete through tasks on a worker queue. Each save goes through a temporary file that
 * a caller-supplied function moves over the destination, and load or save failures surface as
 * StorageError plus one log line. The fixture gives each test a fresh folder, one shared queue and
 * a log capture. open builds a store with the default reader and an optional replace function, and
 * openFails expects that construction to throw.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "modules/snippets/SnippetStore.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/StrictJson.h"
#include "platform/foundation/WorkerQueues.h"
#include "tests/modules/snippets/TestSupport.h"

namespace quorvane {
namespace {

using Item = SnippetStore::Item;
using StorageError = SnippetStore::StorageError;
using ValidationError = SnippetStore::ValidationError;
using test::readFile;
using test::runTask;
using test::writeFile;

// Returns the caught error so tests can compare its fields; any other exception type passes
// through, and a normal return turns into a logic_error.
template <class Error, class Work>
Error expectThrow(Work work) {
  try {
    work();
  } catch (const Error& error) {
    return error;
  }
  throw std::logic_error("the expected error was not thrown");
}

struct SnippetStoreTest : ::testing::Test {
  test::TemporaryFolder root;
  std::filesystem::path folder = root.path() / "Quorvane";
  std::filesystem::path file = folder / "snippets.json";
  std::shared_ptr<platform::WorkerQueue> queue = std::make_shared<platform::InlineWorkerQueue>();
  // Captures log output for the fixture's lifetime so tests can assert on messages and clear them.
  platform::ScopedLogCapture log;

  std::shared_ptr<SnippetStore> open(
      SnippetStore::ReplaceFile replace = SnippetStore::replaceByRenaming) {
    return std::make_shared<SnippetStore>(file, std::move(replace), SnippetStore::readWholeFile,
                                          queue);
  }
  StorageError openFails() {
    return expectThrow<StorageError>([&] { open(); });
  }
  // Counts every entry in the snippets folder, so a leftover temporary file would show up.
  std::size_t folderEntryCount() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                  std::filesystem::directory_iterator()));
  }
};

TEST_F(SnippetStoreTest, SavesTheDocumentWithSortedKeysAndReadsItBack) {
  auto store = open();
  platform::Uuid id = *platform::Uuid::parse("0000abcd-0000-4000-8000-000000000001");
  // The trigger is normalised before saving, while the replacement keeps its spaces and line
  // break.
  runTask(store->add({id, " sign   off ", "  Best,\nAda", true}));
  // The folder is private to its owner (0700) and the file is owner read and write only (0600).
  EXPECT_EQ(test::permissions(folder), 0700u);
  EXPECT_EQ(test::permissions(file), 0600u);
  std::string bytes = readFile(file);
  // The id is written in upper-case hex although it was parsed from lower-case text.
  EXPECT_EQ(platform::json::parse(bytes),
            (nlohmann::json{{"version", 1},
                            {"items",
                             {{{"id", "0000ABCD-0000-4000-8000-000000000001"},
                               {"trigger", "sign off"},
                               {"replacement", "  Best,\nAda"},
                               {"isEnabled", true}}}}}));
  // Object keys are written sorted: id, isEnabled, replacement, trigger.
  EXPECT_LT(bytes.find("\"id\""), bytes.find("\"isEnabled\""));
  EXPECT_LT(bytes.find("\"isEnabled\""), bytes.find("\"replacement\""));
  EXPECT_LT(bytes.find("\"replacement\""), bytes.find("\"trigger\""));
  // A second store on the same file reads back the saved, normalised item.
  EXPECT_EQ(runTask(open()->items()), (std::vector<Item>{{id, "sign off", "  Best,\nAda", true}}));
  EXPECT_EQ(runTask(store->snapshot()).expand("Sign off."), "  Best,\nAda");
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(SnippetStoreTest, OpeningFailuresCarryTheSnippetTexts) {
  // The item lacks replacement and isEnabled, so loading fails as loadFailed.
  writeFile(
      file,
      R"({"version": 1, "items": [{"id": "00000000-0000-4000-8000-000000000001", "trigger": "a"}]})");
  StorageError unreadable = openFails();
  EXPECT_EQ(unreadable.kind(), StorageError::Case::loadFailed);
  // rfind at position 0 checks only that the description starts with this fixed prefix.
  EXPECT_EQ(unreadable.errorDescription().rfind(
                "Snippets could not be opened. Check snippets.json and its "
                "permissions. ",
                0),
            0u);

  writeFile(file, R"({"version": 3, "items": []})");
  EXPECT_EQ(openFails().errorDescription(),
            "Snippet format 3 is not supported. Preserve snippets.json and open it with a "
            "compatible Quorvane "
            "version.");

  // Loaded data goes through the same validation, so the disabled "HI." clashes with "hi".
  writeFile(file, R"({"version": 1, "items": [
      {"id": "00000000-0000-4000-8000-000000000001", "trigger": "hi", "replacement": "a", "isEnabled": true},
      {"id": "00000000-0000-4000-8000-000000000002", "trigger": "HI.", "replacement": "b", "isEnabled": false}]})");
  EXPECT_EQ(openFails().errorDescription(),
            "Snippet data is invalid. Preserve snippets.json for recovery. The trigger "
            "\u201Chi\u201D is already "
            "used, including by disabled snippets.");

  // Each of the three failed loads logs once under the SnippetStore category.
  EXPECT_EQ(log.messages(),
            std::vector<std::string>(3, "[SnippetStore] Load failed; existing file preserved."));
  EXPECT_EQ(log.records()[0].category, "SnippetStore");

  log.clear();
  // A relative path is refused before any load, with its own message and log line.
  auto relative = expectThrow<StorageError>([&] { SnippetStore store("snippets.json", queue); });
  EXPECT_EQ(relative.errorDescription(), "Snippet storage requires a local file URL.");
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{
                "[SnippetStore] Non-file storage location rejected before loading."});
}

TEST_F(SnippetStoreTest, ChangesAndRefusals) {
  auto store = open();
  Item first{.trigger = "one", .replacement = "1"};
  Item second{.trigger = "two", .replacement = "2"};
  runTask(store->add(first));
  runTask(store->add(second));
  Item renamed = first;
  renamed.trigger = "uno";
  // update replaces the item with the same id where it stands, keeping list order.
  runTask(store->update(renamed));
  EXPECT_EQ(runTask(store->items()), (std::vector<Item>{renamed, second}));
  // deleteItem returns the item it removed.
  EXPECT_EQ(runTask(store->deleteItem(second.id)), second);

  // None of the refusals below may change the saved file.
  std::string before = readFile(file);
  EXPECT_EQ(expectThrow<ValidationError>([&] {
              // The repeated id is reported rather than the empty trigger.
              runTask(store->add({renamed.id, "", "", true}));
            }),
            ValidationError::duplicateID());
  // "UNO!" keys to "uno", which clashes with the renamed item.
  EXPECT_EQ(expectThrow<ValidationError>([&] { runTask(store->add({.trigger = "UNO!"})); }),
            ValidationError::duplicateTrigger("uno"));
  // second was already deleted, so updating it is missingItem.
  EXPECT_EQ(expectThrow<ValidationError>([&] { runTask(store->update(second)); }),
            ValidationError::missingItem());
  EXPECT_EQ(readFile(file), before);
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(SnippetStoreTest, FailedSavesKeepTheOldDocument) {
  bool failReplace = false;
  auto store =
      open([&](const std::filesystem::path& temporary, const std::filesystem::path& destination) {
        if (failReplace)
          throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "rename");
        SnippetStore::replaceByRenaming(temporary, destination);
      });
  Item kept{.trigger = "kept", .replacement = "yes"};
  runTask(store->add(kept));
  std::string before = readFile(file);

  // A replacement that is not UTF-8 cannot be encoded as JSON.
  StorageError encoding = expectThrow<StorageError>(
      [&] { runTask(store->add({.trigger = "bad", .replacement = "\xFF\xFE"})); });
  EXPECT_EQ(encoding.kind(), StorageError::Case::saveFailed);
  EXPECT_EQ(encoding.errorDescription().rfind(
                "Snippet changes were not saved. Check storage space and folder permissions. ", 0),
            0u);

  failReplace = true;
  // The replace step fails, and the error's message is the system_error's own text.
  StorageError replace = expectThrow<StorageError>([&] { runTask(store->deleteItem(kept.id)); });
  EXPECT_EQ(
      replace.message(),
      std::system_error(std::make_error_code(std::errc::no_space_on_device), "rename").what());

  // Each of the two failed saves logs once.
  EXPECT_EQ(log.messages(),
            std::vector<std::string>(2, "[SnippetStore] Save failed; prior data retained."));
  // Both the file and the in-memory items still hold kept, so a failed save changes neither.
  EXPECT_EQ(readFile(file), before);
  EXPECT_EQ(runTask(store->items()), std::vector<Item>{kept});
  // Only snippets.json remains, with no temporary file left behind.
  EXPECT_EQ(folderEntryCount(), 1u);
}

}  // namespace
}  // namespace quorvane
