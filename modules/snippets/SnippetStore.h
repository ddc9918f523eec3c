#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/Executor.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/Uuid.h"

namespace quorvane {

// The snippets: spoken triggers with the text that replaces a whole dictation of that phrase, kept
// in one JSON document ({"items": [...], "version": 1}) that the store reads once, while it is
// constructed, and replaces atomically after every successful change. The store serialises its
// operations on its own queue; callers await them. Store objects on one document share nothing.
class SnippetStore final {
 public:
  // One snippet, made as Item{.trigger = "sign off", .replacement = "Best,\nAda"}: a fresh random
  // id and enabled unless given. Values are stored unchanged; the store normalises the trigger
  // when it validates a list, and never touches the replacement.
  struct Item {
    platform::Uuid id = platform::Uuid::random();
    std::string trigger = {};
    std::string replacement = {};
    bool isEnabled = true;

    // Its object in the document: "id" (upper case), "isEnabled", "replacement", "trigger".
    nlohmann::json toJson() const;
    // Throws platform::JsonError when a key is missing, null or of another type, or "id" is no
    // UUID (read in either case). Other keys are ignored.
    static Item fromJson(const nlohmann::json& value, const std::string& where);

    // Texts compare by canonical equivalence.
    friend bool operator==(const Item& a, const Item& b);
  };

  // Why a list of items was refused; errorDescription() is what the snippet editor shows.
  class ValidationError : public std::exception {
   public:
    enum class Case { duplicateTrigger, emptyTrigger, multilineTrigger, duplicateID, missingItem };

    static ValidationError duplicateTrigger(std::string key);
    static ValidationError emptyTrigger() { return ValidationError(Case::emptyTrigger, {}); }
    static ValidationError multilineTrigger() {
      return ValidationError(Case::multilineTrigger, {});
    }
    static ValidationError duplicateID() { return ValidationError(Case::duplicateID, {}); }
    static ValidationError missingItem() { return ValidationError(Case::missingItem, {}); }

    Case kind() const { return case_; }
    // The comparison key of the repeated trigger (duplicateTrigger); empty otherwise.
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

  // The immutable view of the snippets that one dictation works with: a lookup of the whole
  // utterance among the enabled triggers. Cheap to copy; safe to use from any thread.
  class Snapshot {
   public:
    // Every item, disabled ones included, in the store's order. Expects a validated list.
    explicit Snapshot(std::vector<Item> items = {});

    const std::vector<Item>& items() const;

    // The enabled snippet whose trigger has the comparison key of the whole `text`, if any.
    std::optional<Item> match(const std::string& text) const;
    // The replacement of the snippet that match() finds, exactly as stored.
    std::optional<std::string> expand(const std::string& text) const;

    // The comparison key of a trigger or an utterance: white space collapsed and trimmed, NFC,
    // one final ".", "!" or "?" dropped (and what is left trimmed), case and diacritics folded.
    static std::string comparisonKey(std::string_view text);

   private:
    struct Data;
    std::shared_ptr<const Data> data_;
  };

  // Puts a finished temporary file in the place of the document; may throw anything.
  using ReplaceFile = std::function<void(const std::filesystem::path& temporary,
                                         const std::filesystem::path& destination)>;
  // The document's bytes, or absent when it (or a folder on its path) does not exist; may throw.
  using LoadFile = std::function<std::optional<std::string>(const std::filesystem::path&)>;

  // "snippets.json" in the application's data folder, worked out anew at each call.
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
  explicit SnippetStore(std::filesystem::path fileURL = defaultFileURL(),
                        std::shared_ptr<platform::WorkerQueue> queue = nullptr);
  SnippetStore(std::filesystem::path fileURL, ReplaceFile replaceFile,
               LoadFile loadFile = readWholeFile,
               std::shared_ptr<platform::WorkerQueue> queue = nullptr);
  SnippetStore(const SnippetStore&) = delete;
  SnippetStore& operator=(const SnippetStore&) = delete;

  platform::Task<std::vector<Item>> items() const;
  platform::Task<Snapshot> snapshot() const;
  // Appends the item. Throws ValidationError (duplicateID when its id is stored) or
  // StorageError::saveFailed; on failure nothing changes, in memory or on disk.
  platform::Task<void> add(Item item);
  // Puts the item in the place of the stored item with its id (missingItem when none).
  platform::Task<void> update(Item item);
  // Removes the item with the id (missingItem when none) and returns it as it was stored.
  platform::Task<Item> deleteItem(platform::Uuid id);

  // The rule set every stored list passes: returns the list with its triggers normalised
  // (white space collapsed and trimmed, NFC), or throws the first ValidationError in list order.
  static std::vector<Item> validated(std::vector<Item> items);

 private:
  struct State;
  // Reads and validates the document; logs and throws StorageError on failure.
  static std::vector<Item> load(const LoadFile& loadFile, const std::filesystem::path& fileURL);

  std::shared_ptr<State> state_;
  std::shared_ptr<platform::WorkerQueue> queue_;
};

}  // namespace quorvane
