/*
 * Takes one snapshot of the dictionary and snippet stores for each dictation and rewrites
 * transcripts with it. capture() awaits the dictionary source and then the snippet source. Any
 * failure other than cancellation becomes a logged warning snapshot. The default sources build a
 * fresh store on a background thread before awaiting its snapshot. process() applies the
 * dictionary, matches a snippet against the result, and returns the raw transcript with
 * fallbackWarning when either step throws. No state lasts between calls; logging is the only side
 * effect.
 */
#include "app/personalization/PersonalizationCoordinator.h"

#include <exception>
#include <utility>

#include "app/personalization/PersonalizationLogger.h"

namespace quorvane {

namespace {

// Item lists compare element by element, in order.
template <class Snapshot>
bool sameItems(const std::optional<Snapshot>& a, const std::optional<Snapshot>& b) {
  // One present and one absent differ; two absent snapshots are equal without reading any items.
  if (a.has_value() != b.has_value()) return false;
  return !a || a->items() == b->items();
}

// Opens a store, reading its document, on whatever thread runs it.
template <class Store>
struct OpenStore {
  std::filesystem::path file;
  std::shared_ptr<platform::WorkerQueue> queue;
  // The store is made inside the call, so its constructor's read of the document happens on the
  // thread that onBackground runs it on.
  std::shared_ptr<Store> operator()() const { return std::make_shared<Store>(file, queue); }
};

PersonalizationCoordinator::Snapshot warningSnapshot() {
  personalizationLogger().error(
      "[personalization] snapshot acquisition failed; using original transcript");
  return PersonalizationCoordinator::Snapshot{
      std::nullopt, std::nullopt, std::string(PersonalizationCoordinator::fallbackWarning)};
}

}  // namespace

std::optional<std::string> PersonalizationCoordinator::Snapshot::prompt() const {
  // A warning snapshot never gives a prompt, even if it holds a dictionary.
  if (warning || !dictionary) return std::nullopt;
  std::string text = dictionary->prompt(512);
  if (text.empty()) return std::nullopt;
  return text;
}

bool operator==(const PersonalizationCoordinator::Snapshot& a,
                const PersonalizationCoordinator::Snapshot& b) {
  // Warnings compare by value, so two failed captures compare equal.
  return sameItems(a.dictionary, b.dictionary) && sameItems(a.snippets, b.snippets) &&
         a.warning == b.warning;
}

platform::Task<DictionaryStore::Snapshot> PersonalizationCoordinator::dictionarySnapshot(
    std::filesystem::path file, std::shared_ptr<platform::WorkerQueue> storeQueue) {
  // The parameters are taken by value, so they live in the coroutine frame across both
  // suspensions.
  OpenStore<DictionaryStore> open{file, storeQueue};
  std::shared_ptr<DictionaryStore> store = co_await platform::onBackground(open);
  DictionaryStore::Snapshot snapshot = co_await store->snapshot();
  co_return snapshot;
}

platform::Task<SnippetStore::Snapshot> PersonalizationCoordinator::snippetSnapshot(
    std::filesystem::path file, std::shared_ptr<platform::WorkerQueue> storeQueue) {
  OpenStore<SnippetStore> open{file, storeQueue};
  std::shared_ptr<SnippetStore> store = co_await platform::onBackground(open);
  SnippetStore::Snapshot snapshot = co_await store->snapshot();
  co_return snapshot;
}

PersonalizationCoordinator::DictionarySource PersonalizationCoordinator::defaultDictionarySource() {
  return [] { return dictionarySnapshot(DictionaryStore::defaultFileURL()); };
}

PersonalizationCoordinator::SnippetSource PersonalizationCoordinator::defaultSnippetSource() {
  return [] { return snippetSnapshot(SnippetStore::defaultFileURL()); };
}

platform::Task<PersonalizationCoordinator::Snapshot> PersonalizationCoordinator::capture(
    DictionarySource dictionary, SnippetSource snippets) {
  std::optional<DictionaryStore::Snapshot> dictionarySnapshot;
  try {
    dictionarySnapshot = co_await dictionary();
  } catch (const platform::CancellationError&) {
    // Cancellation is rethrown so that a cancelled dictation ends instead of falling back to the
    // plain transcript.
    throw;
  } catch (...) {
    // The stores log their own failure; the error itself goes no further.
  }
  // The snippet source is never run once the dictionary has failed.
  if (!dictionarySnapshot) co_return warningSnapshot();

  std::optional<SnippetStore::Snapshot> snippetSnapshot;
  try {
    snippetSnapshot = co_await snippets();
  } catch (const platform::CancellationError&) {
    throw;
  } catch (...) {
  }
  if (!snippetSnapshot) co_return warningSnapshot();

  co_return Snapshot{std::move(dictionarySnapshot), std::move(snippetSnapshot), std::nullopt};
}

PersonalizationCoordinator::Result PersonalizationCoordinator::process(
    std::string transcript, const Snapshot& snapshot, ApplyDictionary applyDictionary,
    MatchSnippet matchSnippet) {
  // For a warning snapshot rawText and finalText are both the transcript, and the snapshot's own
  // warning is passed on.
  if (snapshot.warning) return Result{transcript, transcript, std::nullopt, snapshot.warning};
  if (!applyDictionary) {
    applyDictionary = [](const DictionaryStore::Snapshot& dictionary, const std::string& text) {
      return dictionary.apply(text);
    };
  }
  if (!matchSnippet) {
    matchSnippet = [](const SnippetStore::Snapshot& snippets, const std::string& text) {
      return snippets.match(text);
    };
  }
  try {
    std::string dictionaryText =
        snapshot.dictionary ? applyDictionary(*snapshot.dictionary, transcript) : transcript;
    std::optional<SnippetStore::Item> snippet;
    if (snapshot.snippets) snippet = matchSnippet(*snapshot.snippets, dictionaryText);
    // A matched snippet replaces the whole final text and records its id; rawText keeps the
    // original transcript in every case.
    if (snippet) return Result{transcript, snippet->replacement, snippet->id, std::nullopt};
    return Result{transcript, std::move(dictionaryText), std::nullopt, std::nullopt};
  } catch (...) {
    personalizationLogger().error(
        "[personalization] transformation failed; using original transcript");
    return Result{transcript, transcript, std::nullopt, std::string(fallbackWarning)};
  }
}

}  // namespace quorvane
