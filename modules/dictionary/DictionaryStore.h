#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/personalization/PersonalizationDocumentStore.h"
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

 private:
  struct DocumentTraits;

 public:
  // Why the document could not be read or written.
  using StorageError = PersonalizationStorageError<DocumentTraits>;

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

  using ReplaceFile = personalization::ReplaceFile;
  using LoadFile = personalization::LoadFile;

  // "dictionary.json" in the application's data folder, worked out anew at each call.
  static std::filesystem::path defaultFileURL();

  // The default replace and load (rename(2) and fsync of the folder; the whole file).
  static constexpr auto& replaceByRenaming = personalization::replaceByRenaming;
  static constexpr auto& readWholeFile = personalization::readWholeFile;

  // The operations of PersonalizationDocumentStore, which describes them: construction reads the
  // document on the calling thread; the others run one at a time on `queue` (by default a serial
  // queue of the store's own) and are awaited from a task.
  explicit DictionaryStore(std::filesystem::path fileURL = defaultFileURL(),
                           std::shared_ptr<platform::WorkerQueue> queue = nullptr);
  DictionaryStore(std::filesystem::path fileURL, ReplaceFile replaceFile,
                  LoadFile loadFile = readWholeFile,
                  std::shared_ptr<platform::WorkerQueue> queue = nullptr);
  DictionaryStore(const DictionaryStore&) = delete;
  DictionaryStore& operator=(const DictionaryStore&) = delete;

  platform::Task<std::vector<Item>> items() const;
  platform::Task<Snapshot> snapshot() const;
  platform::Task<void> add(Item item);
  platform::Task<void> update(Item item);
  platform::Task<Item> deleteItem(platform::Uuid id);

  // The rule set every stored list passes: returns the list with its texts normalised (trimmed,
  // NFC), or throws the first ValidationError in list order.
  static std::vector<Item> validated(std::vector<Item> items);

 private:
  struct DocumentTraits {
    using Item = DictionaryStore::Item;
    using Snapshot = DictionaryStore::Snapshot;
    using ValidationError = DictionaryStore::ValidationError;
    static constexpr std::string_view logCategory = "DictionaryStore";
    static constexpr std::string_view temporaryPrefix = ".dictionary-";
    static constexpr PersonalizationStorageTexts storageTexts{"Dictionary", "Dictionary",
                                                              "dictionary.json"};
    static std::vector<Item> validated(std::vector<Item> items) {
      return DictionaryStore::validated(std::move(items));
    }
  };

  PersonalizationDocumentStore<DocumentTraits> store_;
};

}  // namespace quorvane
