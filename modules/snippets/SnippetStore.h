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

 private:
  struct DocumentTraits;

 public:
  // Why the document could not be read or written.
  using StorageError = PersonalizationStorageError<DocumentTraits>;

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

  using ReplaceFile = personalization::ReplaceFile;
  using LoadFile = personalization::LoadFile;

  // "snippets.json" in the application's data folder, worked out anew at each call.
  static std::filesystem::path defaultFileURL();

  // The default replace and load (rename(2) and fsync of the folder; the whole file).
  static constexpr auto& replaceByRenaming = personalization::replaceByRenaming;
  static constexpr auto& readWholeFile = personalization::readWholeFile;

  // The operations of PersonalizationDocumentStore, which describes them: construction reads the
  // document on the calling thread; the others run one at a time on `queue` (by default a serial
  // queue of the store's own) and are awaited from a task.
  explicit SnippetStore(std::filesystem::path fileURL = defaultFileURL(),
                        std::shared_ptr<platform::WorkerQueue> queue = nullptr);
  SnippetStore(std::filesystem::path fileURL, ReplaceFile replaceFile,
               LoadFile loadFile = readWholeFile,
               std::shared_ptr<platform::WorkerQueue> queue = nullptr);
  SnippetStore(const SnippetStore&) = delete;
  SnippetStore& operator=(const SnippetStore&) = delete;

  platform::Task<std::vector<Item>> items() const;
  platform::Task<Snapshot> snapshot() const;
  platform::Task<void> add(Item item);
  platform::Task<void> update(Item item);
  platform::Task<Item> deleteItem(platform::Uuid id);

  // The rule set every stored list passes: returns the list with its triggers normalised
  // (white space collapsed and trimmed, NFC), or throws the first ValidationError in list order.
  static std::vector<Item> validated(std::vector<Item> items);

 private:
  struct DocumentTraits {
    using Item = SnippetStore::Item;
    using Snapshot = SnippetStore::Snapshot;
    using ValidationError = SnippetStore::ValidationError;
    static constexpr std::string_view logCategory = "SnippetStore";
    static constexpr std::string_view temporaryPrefix = ".snippets-";
    static constexpr PersonalizationStorageTexts storageTexts{"Snippets", "Snippet",
                                                              "snippets.json"};
    static std::vector<Item> validated(std::vector<Item> items) {
      return SnippetStore::validated(std::move(items));
    }
  };

  PersonalizationDocumentStore<DocumentTraits> store_;
};

}  // namespace quorvane
