/*
 * Tests the dictionary store against a JSON file under the fixture's root folder. Each test opens
 * stores through the shared PersonalizationStoreTest fixture and drives add, update, deleteItem,
 * items and snapshot through runTask. It then checks the file's bytes and permissions, the
 * folder's entries and the logged lines. Loading is tested by writing a document before open and
 * expecting a StorageError kind from openFails. Saving is tested by swapping the replace step or
 * the fsync seam so that failures can be injected. The last tests run changes on a manual worker
 * queue to pin how cancellations and refusals reach callers.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <stdexcept>
#include <system_error>

#include "modules/dictionary/DictionaryStore.h"
#include "modules/personalization/testing/PersonalizationStoreTest.h"
#include "platform/foundation/AtomicFileTesting.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/ManualExecutor.h"
#include "platform/foundation/StrictJson.h"
#include "platform/foundation/testing/ErrorTesting.h"
#include "platform/foundation/testing/FileTesting.h"
#include "platform/foundation/testing/TaskTesting.h"

namespace quorvane {
namespace {

using Item = DictionaryStore::Item;
using StorageError = DictionaryStore::StorageError;
using ValidationError = DictionaryStore::ValidationError;
using platform::testing::expectThrow;
using platform::testing::permissions;
using platform::testing::readFile;
using platform::testing::runTask;
using platform::testing::writeFile;

// The one line every failed load is expected to log, whatever the cause; the detail travels in the
// thrown StorageError instead.
const std::string loadFailedLine = "[DictionaryStore] Load failed; existing file preserved.";
// Logged once for each failed save, again without detail; the error's message carries the cause.
const std::string saveFailedLine = "[DictionaryStore] Save failed; prior data retained.";

// The document sits two folders below the root (data/Quorvane), so a first save has to create both
// folders; the tests treat folder as the document's parent and file as the document.
struct DictionaryStoreTest : testing::PersonalizationStoreTest<DictionaryStore> {
  DictionaryStoreTest()
      : PersonalizationStoreTest(std::filesystem::path("data") / "Quorvane" / "dictionary.json") {}
};

TEST_F(DictionaryStoreTest, FirstSaveCreatesThePrivateFolderAndFile) {
  // Opening when no file exists yields an empty list and creates nothing on disk or in the log;
  // folders appear only on the first save.
  auto store = open();
  EXPECT_TRUE(runTask(store->items()).empty());
  EXPECT_FALSE(std::filesystem::exists(root.path() / "data"));
  EXPECT_TRUE(log.messages().empty());

  // The id is parsed from lower-case text, while the saved document is expected to hold the
  // upper-case form.
  platform::Uuid id = *platform::Uuid::parse("a1b2c3d4-0000-4000-8000-00000000abcd");
  // The positional fields are id, preferred, aliases and isEnabled; the surrounding spaces in the
  // preferred spelling are trimmed before it is written.
  runTask(store->add({id, "  Quorvane ", {"cor vane"}, true}));

  // Folders the save creates get 0700 and the document gets 0600.
  EXPECT_EQ(permissions(root.path() / "data"), 0700u);
  EXPECT_EQ(permissions(folder), 0700u);
  EXPECT_EQ(permissions(file), 0600u);
  std::string bytes = readFile(file);
  nlohmann::json document = platform::json::parse(bytes);
  EXPECT_EQ(document, (nlohmann::json{{"version", 1},
                                      {"items",
                                       {{{"id", "A1B2C3D4-0000-4000-8000-00000000ABCD"},
                                         {"preferred", "Quorvane"},
                                         {"aliases", {"cor vane"}},
                                         {"isEnabled", true}}}}}));
  // Pretty-printed, with every object's keys in ascending order.
  EXPECT_NE(bytes.find('\n'), std::string::npos);
  // The keys are sorted by bytes: "items" comes before "version", and inside an item the order is
  // aliases, id, isEnabled, preferred.
  EXPECT_LT(bytes.find("\"items\""), bytes.find("\"version\""));
  EXPECT_LT(bytes.find("\"aliases\""), bytes.find("\"id\""));
  EXPECT_LT(bytes.find("\"id\""), bytes.find("\"isEnabled\""));
  EXPECT_LT(bytes.find("\"isEnabled\""), bytes.find("\"preferred\""));
  // After a successful save, only the document is left in its folder; no temporary file remains.
  EXPECT_EQ(folderEntries(), std::vector<std::filesystem::path>{"dictionary.json"});

  // A second store reading the same file gets back the trimmed form, which equals the stored item.
  auto reopened = open();
  EXPECT_EQ(runTask(reopened->items()), (std::vector<Item>{{id, "Quorvane", {"cor vane"}, true}}));
  EXPECT_TRUE(log.messages().empty());
}

// A save reported as done survives a power loss only if the entries of the folders it created
// are on disk too, each in its parent folder.
TEST_F(DictionaryStoreTest, FirstSaveSynchronizesTheFoldersItCreates) {
  // Collects the path behind each descriptor passed to fsync, read through the /proc/self/fd
  // symlink.
  std::vector<std::filesystem::path> synchronized;
  // The seam swaps in this fsync for the test's scope and still calls the real one, so the save
  // behaves as usual.
  platform::ScopedAtomicFileSystemCalls seam({.fsync = [&](int descriptor) {
    synchronized.push_back(
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(descriptor)));
    return ::fsync(descriptor);
  }});
  runTask(open()->add({.preferred = "Word"}));

  // Canonicalised because read_symlink returns resolved paths, which would not match if the root
  // were reached through a symlink.
  const std::filesystem::path top = std::filesystem::canonical(root.path());
  // A folder's entry lives in its parent, so syncing the root, data and Quorvane covers the
  // entries for both created folders and for the document.
  for (const auto& expected : {top, top / "data", top / "data" / "Quorvane"}) {
    EXPECT_NE(std::find(synchronized.begin(), synchronized.end(), expected), synchronized.end())
        << expected;
  }
}

// A folder that already exists keeps 0755, while the document written over a 0644 file ends up
// 0600.
TEST_F(DictionaryStoreTest, ExistingFolderKeepsItsPermissionsAndTheFileBecomesPrivate) {
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  writeFile(file, R"({"version": 1, "items": []})");
  std::filesystem::permissions(file, std::filesystem::perms(0644));

  runTask(open()->add({.preferred = "Word"}));
  EXPECT_EQ(permissions(folder), 0755u);
  EXPECT_EQ(permissions(file), 0600u);
}

// A relative path makes the constructor throw before the loader callback is ever called.
TEST_F(DictionaryStoreTest, RelativeLocationIsRejectedBeforeLoading) {
  bool loaded = false;
  auto error = expectThrow<StorageError>([&] {
    // The constructor takes the path, a replace step, a loader that returns optional text, and the
    // worker queue.
    DictionaryStore store(
        "relative/dictionary.json", DictionaryStore::replaceByRenaming,
        [&](const std::filesystem::path&) {
          loaded = true;
          return std::optional<std::string>();
        },
        queue);
  });
  EXPECT_EQ(error.kind(), StorageError::Case::invalidLocation);
  EXPECT_EQ(error.errorDescription(), "Dictionary storage requires a local file URL.");
  EXPECT_FALSE(loaded);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{
                "[DictionaryStore] Non-file storage location rejected before loading."});
  // Log records carry a fixed subsystem, a category named after the store, and error level.
  auto records = log.records();
  EXPECT_EQ(records[0].subsystem, "com.quorvane.app");
  EXPECT_EQ(records[0].category, "DictionaryStore");
  EXPECT_EQ(records[0].level, platform::LogLevel::error);
}

// Every document in the list must make opening fail as loadFailed with the standard description
// prefix, and must leave the file's bytes untouched.
TEST_F(DictionaryStoreTest, UnreadableDocumentsFailToOpenAndKeepTheirBytes) {
  const std::string item =
      R"({"id": "00000000-0000-4000-8000-000000000001", "preferred": "A", "aliases": [],
                               "isEnabled": true})";
  // In order, the list covers: empty input, non-JSON, a non-object top level, a missing "items", a
  // missing "version", a string version, a null version, an item missing aliases, an integer
  // isEnabled and a bad UUID. The hostile cases follow after that.
  const std::vector<std::string> documents = {
      "",
      "not json",
      "[]",
      R"({"version": 1})",
      R"({"items": []})",
      R"({"version": "1", "items": []})",
      R"({"version": null, "items": []})",
      R"({"version": 1, "items": [{"id": "00000000-0000-4000-8000-000000000001", "preferred": "A",
                                    "isEnabled": true}]})",
      R"({"version": 1, "items": [{"id": "00000000-0000-4000-8000-000000000001", "preferred": "A",
                                    "aliases": [], "isEnabled": 1}]})",
      R"({"version": 1, "items": [{"id": "not-a-uuid", "preferred": "A", "aliases": [], "isEnabled": true}]})",
      // The whole document decodes before its version is judged.
      R"({"version": 2, "items": [{"id": "00000000-0000-4000-8000-000000000001"}]})",
      // Hostile files: a number beyond double range, content hidden behind a NUL byte, nesting
      // too deep to walk, more bytes than any dictionary holds.
      R"({"version": 1, "items": [], "x": 1e400})",
      std::string(R"({"version": 1, "items": []})") + '\0' + "more",
      R"({"version": 1, "items": [], "x": )" + std::string(80000, '[') + std::string(80000, ']') +
          "}",
      R"({"version": 1, "items": [], "x": ")" +
          std::string(personalization::kMaxDocumentBytes, ' ') + "\"}",
  };
  for (const auto& document : documents) {
    // The trace is cut to 60 characters so that the 80000-bracket and oversized documents do not
    // flood the output.
    SCOPED_TRACE(document.substr(0, 60));
    writeFile(file, document);
    log.clear();
    StorageError error = openFails();
    EXPECT_EQ(error.kind(), StorageError::Case::loadFailed);
    EXPECT_EQ(error.errorDescription().rfind(
                  "Dictionary could not be opened. Check dictionary.json and its "
                  "permissions. ",
                  0),
              0u);
    // For each case the message carries the underlying cause and is never empty.
    EXPECT_FALSE(error.message().empty());
    EXPECT_EQ(log.messages(), std::vector<std::string>{loadFailedLine});
    EXPECT_EQ(readFile(file), document);
  }
}

// The item's blank preferred spelling would be invalid, yet unsupportedVersion is reported, so the
// version check runs before item validation.
TEST_F(DictionaryStoreTest, VersionIsJudgedAfterDecodingAndBeforeValidation) {
  writeFile(file, R"({"version": 2, "items": [
      {"id": "00000000-0000-4000-8000-000000000001", "preferred": "", "aliases": [], "isEnabled": true}]})");
  StorageError error = openFails();
  EXPECT_EQ(error.kind(), StorageError::Case::unsupportedVersion);
  EXPECT_EQ(error.version(), 2);
  EXPECT_EQ(error.errorDescription(),
            "Dictionary format 2 is not supported. Preserve dictionary.json and open it with a "
            "compatible Quorvane "
            "version.");
  EXPECT_EQ(log.messages(), std::vector<std::string>{loadFailedLine});

  // A negative version is not rejected as malformed; it is reported in the description as it
  // stands.
  writeFile(file, R"({"version": -3, "items": []})");
  EXPECT_EQ(openFails().errorDescription().rfind("Dictionary format -3 is not supported.", 0), 0u);
}

// Two items sharing an id are an invalid document; the description is the store's prefix followed
// by the validation message.
TEST_F(DictionaryStoreTest, InvalidItemsMakeAnInvalidDocument) {
  writeFile(file, R"({"version": 1, "items": [
      {"id": "00000000-0000-4000-8000-000000000001", "preferred": "A", "aliases": [], "isEnabled": true},
      {"id": "00000000-0000-4000-8000-000000000001", "preferred": "B", "aliases": [], "isEnabled": true}]})");
  StorageError error = openFails();
  EXPECT_EQ(error.kind(), StorageError::Case::invalidDocument);
  EXPECT_EQ(error.errorDescription(),
            "Dictionary data is invalid. Preserve dictionary.json for recovery. This dictionary "
            "item already exists.");
  EXPECT_EQ(log.messages(), std::vector<std::string>{loadFailedLine});
}

// Loading trims, composes "e" followed by U+0301 into "é", and trims aliases, all in memory. The
// file stays byte for byte the same until a change rewrites it. At that point the unknown "extra"
// and "note" keys are dropped.
TEST_F(DictionaryStoreTest, LoadingNormalisesInMemoryAndLeavesTheFileUntilTheNextChange) {
  const std::string document = R"({"version": 1, "extra": true, "items": [
      {"id": "0000000a-0000-4000-8000-00000000000b", "preferred": "  Cafe\u0301 ", "aliases": [" x "],
       "isEnabled": false, "note": "kept nowhere"},
      {"id": "0000000A-0000-4000-8000-00000000000C", "preferred": "Two", "aliases": [], "isEnabled": true}]})";
  writeFile(file, document);
  auto store = open();
  std::vector<Item> items = runTask(store->items());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].preferred, "Caf\u00E9");
  EXPECT_EQ(items[0].aliases, std::vector<std::string>{"x"});
  // The id reads back in upper case.
  EXPECT_EQ(items[1].id.uuidString(), "0000000A-0000-4000-8000-00000000000C");
  EXPECT_EQ(readFile(file), document);

  runTask(store->update(items[1]));  // an unchanged item still rewrites the document
  std::string rewritten = readFile(file);
  // Members the store does not model are gone from the rewritten file.
  EXPECT_EQ(rewritten.find("extra"), std::string::npos);
  EXPECT_EQ(rewritten.find("note"), std::string::npos);
  EXPECT_NE(rewritten.find("Caf\u00E9"), std::string::npos);
}

// With duplicate keys, the parser keeps the last value. The document is therefore read as version
// 1 with the second items list, and its item's preferred spelling is "New".
TEST_F(DictionaryStoreTest, RepeatedMembersAreReadAndTheLastOneCounts) {
  writeFile(file, R"({"version": 2, "items": [], "version": 1, "items": [
      {"id": "00000000-0000-4000-8000-000000000001", "preferred": "Old", "aliases": [],
       "isEnabled": true, "preferred": "New"}]})");
  auto store = open();
  std::vector<Item> items = runTask(store->items());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].preferred, "New");
  EXPECT_TRUE(log.messages().empty());
}

// add appends in call order, and update keeps the item in its position.
TEST_F(DictionaryStoreTest, ChangesKeepOrderAndReturnTheStoredForm) {
  auto store = open();
  Item first{.preferred = "One", .aliases = {"won"}};
  Item second{.preferred = "Two"};
  Item third{.preferred = "Three"};
  runTask(store->add(first));
  runTask(store->add(second));
  runTask(store->add(third));
  Item changed = second;
  changed.preferred = " Deux ";
  runTask(store->update(changed));
  std::vector<Item> items = runTask(store->items());
  ASSERT_EQ(items.size(), 3u);
  // The update returns and stores the trimmed spelling.
  EXPECT_EQ(items[1].preferred, "Deux");
  EXPECT_EQ(items[2].id, third.id);

  // deleteItem returns the stored form of the removed item.
  Item removed = runTask(store->deleteItem(second.id));
  EXPECT_EQ(removed.preferred, "Deux");
  EXPECT_EQ(runTask(store->items()), (std::vector<Item>{first, third}));
  EXPECT_EQ(runTask(store->snapshot()).items(), (std::vector<Item>{first, third}));

  runTask(store->deleteItem(first.id));
  runTask(store->deleteItem(third.id));
  // Deleting every item leaves a document with an empty items array rather than removing the file.
  EXPECT_EQ(platform::json::parse(readFile(file))["items"], nlohmann::json::array());
}

// Each refused change must throw its ValidationError and leave the items, the file bytes and the
// log exactly as they were.
TEST_F(DictionaryStoreTest, RefusedChangesTouchNothing) {
  auto store = open();
  Item stored{.preferred = "Word", .aliases = {"werd"}};
  runTask(store->add(stored));
  std::string before = readFile(file);
  log.clear();

  struct Refusal {
    std::string name;
    std::function<platform::Task<void>()> change;
    ValidationError expected;
  };
  const std::vector<Refusal> refusals = {
      {"add of a stored id, otherwise invalid",
       [&] {
         // The id is already stored while the preferred spelling and alias are also invalid;
         // duplicateID is reported, so the id is judged before the item's content.
         return store->add({stored.id, "", {"\n"}, true});
       },
       ValidationError::duplicateID()},
      {"add of a blank spelling", [&] { return store->add({.preferred = " "}); },
       ValidationError::emptyPreferred()},
      {"add of a taken alias",
       [&] { return store->add({.preferred = "Other", .aliases = {"WERD"}}); },
       ValidationError::duplicateAlias("werd")},
      {"update of an unknown id", [&] { return store->update({.preferred = "New"}); },
       ValidationError::missingItem()},
      {"delete of an unknown id",
       [&]() -> platform::Task<void> {
         // This adapter awaits the Task<Item> and drops its value so that it fits the Task<void>
         // field.
         return [](platform::Task<Item> task) -> platform::Task<void> {
           co_await std::move(task);
         }(store->deleteItem(platform::Uuid::random()));
       },
       ValidationError::missingItem()},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    ValidationError error = expectThrow<ValidationError>([&] { runTask(refusal.change()); });
    EXPECT_EQ(error, refusal.expected);
    EXPECT_EQ(runTask(store->items()), std::vector<Item>{stored});
    EXPECT_EQ(readFile(file), before);
    EXPECT_TRUE(log.messages().empty());
  }
  // Refusals leave no temporary files behind.
  EXPECT_EQ(folderEntries(), std::vector<std::filesystem::path>{"dictionary.json"});
}

TEST_F(DictionaryStoreTest, FailedReplaceLeavesTheOldDocumentAndNoTemporaryFile) {
  // Each failure is thrown by the replace step on the second save only; the first save goes
  // through the real rename.
  std::vector<std::function<void()>> failures = {
      [] { throw std::system_error(std::make_error_code(std::errc::io_error), "rename"); },
      [] { throw StorageError::invalidLocation(); },
      // An error without a description still fails the save.
      [] { throw std::runtime_error(""); },
  };
  // These are the messages expected to surface. The system_error gives its what(), the
  // StorageError gives its own description, and the blank runtime_error gives an empty string.
  std::vector<std::string> expectedMessages = {
      std::system_error(std::make_error_code(std::errc::io_error), "rename").what(),
      "Dictionary storage requires a local file URL.",
      "",
  };
  for (std::size_t index = 0; index < failures.size(); ++index) {
    bool failing = false;
    std::vector<std::filesystem::path> temporaries;
    // A fresh store opens on each pass; the file is removed at the end so the next pass starts
    // from nothing.
    auto store =
        open([&](const std::filesystem::path& temporary, const std::filesystem::path& destination) {
          temporaries.push_back(temporary);
          if (failing) failures[index]();
          DictionaryStore::replaceByRenaming(temporary, destination);
        });
    Item stored{.preferred = "Kept"};
    runTask(store->add(stored));
    std::string before = readFile(file);
    log.clear();

    failing = true;
    StorageError error =
        expectThrow<StorageError>([&] { runTask(store->add({.preferred = "Lost"})); });
    // Even an injected invalidLocation error comes out as saveFailed, with the inner error's text
    // as its message.
    EXPECT_EQ(error.kind(), StorageError::Case::saveFailed);
    EXPECT_EQ(error.message(), expectedMessages[index]);
    EXPECT_EQ(error.errorDescription(),
              "Dictionary changes were not saved. Check storage space and folder permissions. " +
                  expectedMessages[index]);
    EXPECT_EQ(log.messages(), std::vector<std::string>{saveFailedLine});
    EXPECT_EQ(readFile(file), before);
    // The in-memory list rolls back to the item held before the failed add.
    EXPECT_EQ(runTask(store->items()), std::vector<Item>{stored});
    EXPECT_EQ(folderEntries(), std::vector<std::filesystem::path>{"dictionary.json"});
    // The temporary file sat next to the document, hidden, under a new name for every commit.
    ASSERT_EQ(temporaries.size(), 2u);
    EXPECT_EQ(temporaries[1].parent_path(), folder);
    EXPECT_EQ(temporaries[1].filename().string().rfind(".dictionary-", 0), 0u);
    EXPECT_EQ(temporaries[1].extension(), ".tmp");
    // The 36 extra characters are the text form of a UUID: 32 hex digits and four hyphens.
    EXPECT_EQ(temporaries[1].filename().string().size(),
              std::string(".dictionary-.tmp").size() + 36);
    EXPECT_NE(temporaries[0], temporaries[1]);
    std::filesystem::remove(file);
  }
}

TEST_F(DictionaryStoreTest, FolderThatCannotBeMadeFailsTheSave) {
  auto store = open();
  // The store opened first; a plain file at data then makes folder creation fail on the save.
  writeFile(root.path() / "data", "a file where the data folder belongs");
  StorageError error =
      expectThrow<StorageError>([&] { runTask(store->add({.preferred = "Word"})); });
  EXPECT_EQ(error.kind(), StorageError::Case::saveFailed);
  EXPECT_EQ(log.messages(), std::vector<std::string>{saveFailedLine});
  // A failed first save leaves the store empty in memory.
  EXPECT_TRUE(runTask(store->items()).empty());
}

// StorageErrors thrown by the loader pass through unchanged. Any other exception is wrapped as
// loadFailed, using its what() as the message. Either way one load-failed line is logged.
TEST_F(DictionaryStoreTest, InjectedLoadFailures) {
  auto failingWith = [&](std::function<void()> failure) {
    return expectThrow<StorageError>([&] {
      DictionaryStore store(
          file, DictionaryStore::replaceByRenaming,
          [&](const std::filesystem::path&) -> std::optional<std::string> {
            failure();
            return std::nullopt;
          },
          queue);
    });
  };
  StorageError passedOn = failingWith([] { throw StorageError::unsupportedVersion(7); });
  EXPECT_EQ(passedOn.kind(), StorageError::Case::unsupportedVersion);
  EXPECT_EQ(passedOn.version(), 7);
  StorageError wrapped = failingWith(
      [] { throw std::system_error(std::make_error_code(std::errc::permission_denied), "open"); });
  EXPECT_EQ(wrapped.kind(), StorageError::Case::loadFailed);
  EXPECT_EQ(wrapped.message(),
            std::system_error(std::make_error_code(std::errc::permission_denied), "open").what());
  EXPECT_EQ(log.messages(), (std::vector<std::string>{loadFailedLine, loadFailedLine}));
}

// Each store keeps its own copy of the items, so the second store does not see the first store's
// add until a new store reads the file.
TEST_F(DictionaryStoreTest, StoresShareOnlyTheFileAndIgnoreStrayTemporaryFiles) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path stray =
      folder / ".dictionary-00000000-0000-4000-8000-000000000000.tmp";
  // The stray file matches the temporary-name pattern but is neither read nor removed.
  writeFile(stray, "left by an interrupted save");
  auto first = open();
  auto second = open();
  runTask(first->add({.preferred = "Seen later"}));
  EXPECT_TRUE(runTask(second->items()).empty());
  EXPECT_TRUE(runTask(second->snapshot()).items().empty());
  EXPECT_EQ(runTask(open()->items()).size(), 1u);
  EXPECT_EQ(readFile(stray), "left by an interrupted save");
}

// The change-running code is shared with the snippet store.
TEST_F(DictionaryStoreTest, ChangesAnswerTheirRealOutcomeToACallerCancelledMeanwhile) {
  // The manual queue holds the store's work until runAll, so a caller can be cancelled while its
  // change is waiting.
  auto storeQueue = std::make_shared<platform::ManualWorkerQueue>();
  // Set before open so that the store is built on this queue.
  queue = storeQueue;
  auto store = open();
  auto executor = std::make_shared<platform::ManualExecutor>();
  // The executor runs the caller's side, and the inline queue runs any worker work at once.
  platform::TaskEnvironment environment{executor, std::make_shared<platform::InlineWorkerQueue>()};
  // Starts `change`, cancels its caller once the change waits on the store's queue, then lets
  // the queue run it.
  auto cancelledMeanwhile = [&]<class T>(platform::Task<T> change) {
    std::optional<platform::TaskOutcome<T>> outcome;
    auto handle = platform::spawn<T>(
        environment, std::move(change),
        [&outcome](platform::TaskOutcome<T> result) { outcome.emplace(std::move(result)); });
    executor->runUntilIdle();
    // Exactly one job is waiting, which shows the change has reached the store's queue.
    EXPECT_EQ(storeQueue->pendingCount(), 1u);
    handle.cancel();
    executor->runUntilIdle();
    // The cancelled caller is not answered until the queued change has actually run.
    EXPECT_FALSE(outcome);
    storeQueue->runAll();
    executor->runUntilIdle();
    // The outcome reports what the change really did rather than a cancellation.
    return *outcome;
  };

  Item item{.preferred = "Quorvane"};
  EXPECT_TRUE(cancelledMeanwhile(store->add(item)).has_value());
  item.preferred = "Renamed";
  EXPECT_TRUE(cancelledMeanwhile(store->update(item)).has_value());
  auto removed = cancelledMeanwhile(store->deleteItem(item.id));
  ASSERT_TRUE(removed.has_value());
  // The removal still returns the renamed stored item.
  EXPECT_EQ(removed->preferred, "Renamed");
  // A refusal is heard as a refusal, not as a cancellation.
  auto refused = cancelledMeanwhile(store->deleteItem(item.id));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(expectThrow<ValidationError>([&] { std::rethrow_exception(refused.error()); }),
            ValidationError::missingItem());

  // A caller cancelled before its change starts changes nothing.
  std::optional<platform::TaskOutcome<void>> outcome;
  // Cancelled before the executor runs, the change never reaches the store's queue and the caller
  // gets CancellationError.
  auto handle = platform::spawn<void>(
      environment, store->add(Item{.preferred = "Never"}),
      [&outcome](platform::TaskOutcome<void> result) { outcome.emplace(std::move(result)); });
  handle.cancel();
  executor->runUntilIdle();
  EXPECT_EQ(storeQueue->pendingCount(), 0u);
  ASSERT_TRUE(outcome);
  EXPECT_THROW(std::rethrow_exception(outcome->error()), platform::CancellationError);
  // The earlier deletes emptied the items array, and "Never" was never written.
  EXPECT_EQ(platform::json::parse(readFile(file))["items"].size(), 0u);
}

TEST_F(DictionaryStoreTest, StoreWithItsOwnQueueOpensAndCloses) {
  writeFile(file, R"({"version": 1, "items": []})");
  // Given only a path, the store makes its own worker queue.
  auto store = std::make_shared<DictionaryStore>(file);
  store.reset();  // joins the store's idle worker
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
}  // namespace quorvane
