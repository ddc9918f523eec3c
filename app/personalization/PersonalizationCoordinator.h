#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "modules/dictionary/DictionaryStore.h"
#include "modules/snippets/SnippetStore.h"
#include "platform/foundation/Executor.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/Uuid.h"

namespace quorvane {

// The one personalization pass of every dictation: a snapshot of the dictionary and the snippets
// captured once while the dictation is prepared, its decoding prompt, and the rewrite of the
// transcript (dictionary first, then a snippet for the whole utterance). Best effort: whatever
// fails, the transcript passes through unchanged with a warning for the user. No state of its
// own.
class PersonalizationCoordinator final {
 public:
  PersonalizationCoordinator() = delete;

  static constexpr std::string_view fallbackWarning =
      "Personalization unavailable \u2014 original transcript used. Check Dictionary and Snippets "
      "in Settings.";

  // What one dictation sees of the dictionary and the snippets, held unchanged until its
  // transcript has been personalized.
  struct Snapshot {
    std::optional<DictionaryStore::Snapshot> dictionary;
    std::optional<SnippetStore::Snapshot> snippets;
    // Present only on a snapshot that stands in for one whose capture failed.
    std::optional<std::string> warning;

    // No dictionary, no snippets, no warning: the transcript passes through.
    static Snapshot passthrough() { return Snapshot{}; }

    // The decoding prompt: the dictionary's prompt within 512 UTF-8 bytes; absent with a warning,
    // without a dictionary, or when that prompt is empty.
    std::optional<std::string> prompt() const;

    // Compares the item lists (in order) and the warnings, not the derived tables.
    friend bool operator==(const Snapshot& a, const Snapshot& b);
  };

  struct Result {
    std::string rawText;
    std::string finalText;
    std::optional<platform::Uuid> snippetID;
    std::optional<std::string> warning;
    friend bool operator==(const Result&, const Result&) = default;
  };

  using DictionarySource = std::function<platform::Task<DictionaryStore::Snapshot>()>;
  using SnippetSource = std::function<platform::Task<SnippetStore::Snapshot>()>;
  using ApplyDictionary =
      std::function<std::string(const DictionaryStore::Snapshot&, const std::string&)>;
  using MatchSnippet = std::function<std::optional<SnippetStore::Item>(
      const SnippetStore::Snapshot&, const std::string&)>;

  // Opens a store of its own on `file` off the main thread (the store reads its document while
  // it is made) and takes its snapshot. `storeQueue` is the store's queue (its own serial queue
  // when null).
  static platform::Task<DictionaryStore::Snapshot> dictionarySnapshot(
      std::filesystem::path file, std::shared_ptr<platform::WorkerQueue> storeQueue = nullptr);
  static platform::Task<SnippetStore::Snapshot> snippetSnapshot(
      std::filesystem::path file, std::shared_ptr<platform::WorkerQueue> storeQueue = nullptr);

  // The sources capture() uses unless given others: the two documents at their default places.
  static DictionarySource defaultDictionarySource();
  static SnippetSource defaultSnippetSource();

  // Runs the dictionary source, then (only when it succeeded) the snippet source. Never fails but
  // for cancellation: when either source fails it logs the acquisition failure and returns a
  // snapshot holding only fallbackWarning.
  static platform::Task<Snapshot> capture(DictionarySource dictionary = defaultDictionarySource(),
                                          SnippetSource snippets = defaultSnippetSource());

  // The rewrite of one transcript. Never fails: a snapshot with a warning passes the transcript
  // through with that warning; a failing step passes it through with fallbackWarning. Empty
  // operations mean the snapshots' own apply() and match().
  static Result process(std::string transcript, const Snapshot& snapshot,
                        ApplyDictionary applyDictionary = {}, MatchSnippet matchSnippet = {});
};

}  // namespace quorvane
