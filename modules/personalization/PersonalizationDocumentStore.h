#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "modules/personalization/PersonalizationDocumentFile.h"
#include "modules/personalization/PersonalizationStorageError.h"
#include "platform/foundation/Executor.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/Uuid.h"

namespace quorvane {

// What the dictionary store and the snippet store share: one JSON document of items that the
// store reads once, while it is constructed, and replaces atomically after every successful
// change, with operations serialised on the store's queue. A cancelled caller stops waiting for
// a read at once; a change that has started runs to its end and answers its caller with its real
// outcome, cancelled or not, while a caller cancelled before the change starts changes nothing.
//
// `Traits` sets one store apart:
//   Item             with `id`, `toJson()` and `static fromJson(value, where)`
//   Snapshot         constructible from the validated items
//   ValidationError  with `duplicateID()`, `missingItem()` and `errorDescription()`
//   validated(items) the store's rule set, returning the normalised list
//   logCategory      the log category, which also opens every log line: "[<category>] "
//   temporaryPrefix  the temporary file's name before its UUID, e.g. ".dictionary-"
//   storageTexts     the texts of its StorageError
//
// The members are defined in PersonalizationDocumentStoreImpl.h, which only the stores include.
template <class Traits>
class PersonalizationDocumentStore final {
 public:
  using Item = typename Traits::Item;
  using Snapshot = typename Traits::Snapshot;
  using StorageError = PersonalizationStorageError<Traits>;

  // Reads and validates the document on the calling thread; a missing document gives an empty
  // list and creates nothing. Throws StorageError (invalidLocation for an empty or relative
  // path). Operations run one at a time on `queue` (by default a serial queue of the store's own).
  PersonalizationDocumentStore(std::filesystem::path fileURL,
                               personalization::ReplaceFile replaceFile,
                               const personalization::LoadFile& loadFile,
                               std::shared_ptr<platform::WorkerQueue> queue);
  PersonalizationDocumentStore(const PersonalizationDocumentStore&) = delete;
  PersonalizationDocumentStore& operator=(const PersonalizationDocumentStore&) = delete;

  platform::Task<std::vector<Item>> items() const;
  platform::Task<Snapshot> snapshot() const;
  // Appends the item. Throws ValidationError (duplicateID when its id is stored) or
  // StorageError::saveFailed; on failure nothing changes, in memory or on disk.
  platform::Task<void> add(Item item);
  // Puts the item in the place of the stored item with its id (missingItem when none).
  platform::Task<void> update(Item item);
  // Removes the item with the id (missingItem when none) and returns it as it was stored.
  platform::Task<Item> deleteItem(platform::Uuid id);

 private:
  struct State;
  // Reads and validates the document; logs and throws StorageError on failure.
  static std::vector<Item> load(const personalization::LoadFile& loadFile,
                                const std::filesystem::path& fileURL);
  static void logError(std::string_view text);

  std::shared_ptr<State> state_;
  std::shared_ptr<platform::WorkerQueue> queue_;
};

}  // namespace quorvane
