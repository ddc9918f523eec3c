#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/Executor.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/Uuid.h"

namespace quorvane {

// The personal dictionary: preferred spellings with the spoken aliases that become them, kept in
// one JSON document ({"items": [...], "version": 1}) that the store reads once, while it is
// constructed, and replaces atomically after every successful change. The store serialises its
// operations on its own queue; callers await them. Store objects on one document share nothing.
class DictionaryStore final {
 public:
  // One dictionary entry, made as Item{.preferred = "Quorvane", .aliases = {"cor vane"}}: a
  // fresh random id, no aliases and enabled unless given. Values are stored unchanged; the store
  // normalises them when it validates a list.
  struct Item {
    platform::Uuid id = platform::Uuid::random();
    std::string preferred = {};
    std::vector<std::string> aliases = {};
    bool isEnabled = true;

    // Its object in the document: "aliases", "id" (upper case), "isEnabled", "preferred".
    nlohmann::json toJson() const;
    // Throws platform::JsonError when a key is missing, null or of another type, or "id" is no
    // UUID (read in either case). Other keys are ignored.
    static Item fromJson(const nlohmann::json& value, const std::string& where);

    // Texts compare by canonical equivalence.
    friend bool operator==(const Item& a, const Item& b);
  };

  // Why a list of items was refused; errorDescription() is what the dictionary editor shows.
  class ValidationError : public std::exception {
   public:
    enum class Case {
      duplicateAlias,
      emptyPreferred,
      emptyAlias,
      multilineAlias,
      duplicateID,
      missingItem
    };

    static ValidationError duplicateAlias(std::string key);
    static ValidationError emptyPreferred() { return ValidationError(Case::emptyPreferred, {}); }
    static ValidationError emptyAlias() { return ValidationError(Case::emptyAlias, {}); }
    static ValidationError multilineAlias() { return ValidationError(Case::multilineAlias, {}); }
    static ValidationError duplicateID() { return ValidationError(Case::duplicateID, {}); }
    static ValidationError missingItem() { return ValidationError(Case::missingItem, {}); }

    Case kind() const { return case_; }
    // The comparison key of the repeated alias (duplicateAlias); empty otherwise.
    const std::string& key() const { return key_; }
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    friend bool operator==(const ValidationError& a, const ValidationError& b) {
      return a.case_ == b.case_ && a.key_ == b.key_;
    }

   private:
    ValidationError(Case kind, std::string key);
    Case case_;
    std::string key_;
    std::string description_;
  };

  // Why the document could not be read or written.
  class StorageError : public std::exception {
   public:
    enum class Case {
      loadFailed,
      saveFailed,
      unsupportedVersion,
      invalidDocument,
      invalidLocation
    };

    static StorageError loadFailed(std::string message);
    static StorageError saveFailed(std::string message);
    static StorageError unsupportedVersion(std::int64_t version);
    static StorageError invalidDocument(std::string message);
    static StorageError invalidLocation();

    Case kind() const { return case_; }
    // The underlying failure's description (loadFailed, saveFailed, invalidDocument).
    const std::string& message() const { return message_; }
    // The document's version (unsupportedVersion).
    std::int64_t version() const { return version_; }
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

   private:
    StorageError(Case kind, std::string message, std::int64_t version);
    Case case_;
    std::string message_;
    std::int64_t version_ = 0;
    std::string description_;
  };

  // The immutable view of the dictionary that one dictation works with: the decoding prompt and
  // the alias replacement. Cheap to copy; safe to use from any thread.
  class Snapshot {
   public:
    // Every item, disabled ones included, in the store's order. Expects a validated list.
    explicit Snapshot(std::vector<Item> items = {});

    const std::vector<Item>& items() const;

    // Replaces every whole-word occurrence of an enabled item's alias, found whatever its case
    // and accents, by the item's preferred spelling. Longer aliases claim their words first;
    // replacements are never matched again.
    std::string apply(const std::string& text) const;

    // The enabled preferred spellings in order, joined by ", ", skipping any that would take the
    // text past `maxUTF8Bytes`; empty for a budget of 0 or less.
    std::string prompt(std::int64_t maxUTF8Bytes = 512) const;

   private:
    struct Rule;
    struct Data;
    std::shared_ptr<const Data> data_;
  };

  // Puts a finished temporary file in the place of the document; may throw anything.
  using ReplaceFile = std::function<void(const std::filesystem::path& temporary,
                                         const std::filesystem::path& destination)>;
  // The document's bytes, or absent when it (or a folder on its path) does not exist; may throw.
  using LoadFile = std::function<std::optional<std::string>(const std::filesystem::path&)>;

  // "dictionary.json" in the application's data folder, worked out anew at each call.
  static std::filesystem::path defaultFileURL();

  // The default replace: rename(2) over the destination, then fsync of the folder, so that a
  // save reported as done survives a power loss. Throws std::system_error.
  static void replaceByRenaming(const std::filesystem::path& temporary,
                                const std::filesystem::path& destination);
  // The default load: the whole file, absent when it does not exist. Throws std::system_error.
  static std::optional<std::string> readWholeFile(const std::filesystem::path& file);

  // Reads and validates the document on the calling thread; a missing document gives an empty
  // list and creates nothing. Throws StorageError (invalidLocation for an empty or relative
  // path). Operations run one at a time on `queue` (by default a serial queue of the store's own)
  // and are awaited from a task.
  explicit DictionaryStore(std::filesystem::path fileURL = defaultFileURL(),
                           std::shared_ptr<platform::WorkerQueue> queue = nullptr);
  DictionaryStore(std::filesystem::path fileURL, ReplaceFile replaceFile,
                  LoadFile loadFile = readWholeFile,
                  std::shared_ptr<platform::WorkerQueue> queue = nullptr);
  DictionaryStore(const DictionaryStore&) = delete;
  DictionaryStore& operator=(const DictionaryStore&) = delete;

  platform::Task<std::vector<Item>> items() const;
  platform::Task<Snapshot> snapshot() const;
  // Appends the item. Throws ValidationError (duplicateID when its id is stored) or
  // StorageError::saveFailed; on failure nothing changes, in memory or on disk.
  platform::Task<void> add(Item item);
  // Puts the item in the place of the stored item with its id (missingItem when none).
  platform::Task<void> update(Item item);
  // Removes the item with the id (missingItem when none) and returns it as it was stored.
  platform::Task<Item> deleteItem(platform::Uuid id);

  // The rule set every stored list passes: returns the list with its texts normalised (trimmed,
  // NFC), or throws the first ValidationError in list order.
  static std::vector<Item> validated(std::vector<Item> items);

 private:
  struct State;
  // Reads and validates the document; logs and throws StorageError on failure.
  static std::vector<Item> load(const LoadFile& loadFile, const std::filesystem::path& fileURL);

  std::shared_ptr<State> state_;
  std::shared_ptr<platform::WorkerQueue> queue_;
};

}  // namespace quorvane
