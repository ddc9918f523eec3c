/*
 * Implements the dictionary item's JSON coding and canonical comparison, the validation errors
 * with their editor texts, list validation, and a thin store. Validation normalises texts and
 * requires unique ids and unique alias comparison keys across all items, disabled ones included.
 * The store holds a PersonalizationDocumentStore built from the file location, the replace and
 * load functions and the queue, and each task-returning method forwards to it.
 */
#include "modules/dictionary/DictionaryStore.h"

#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "modules/personalization/PersonalizationDocumentStoreImpl.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/StrictJson.h"
#include "platform/foundation/TextMatching.h"
#include "platform/foundation/UnicodeText.h"

namespace quorvane {

namespace unicode = platform::unicode;

namespace {

std::string normalized(std::string_view text) {
  // Trimming comes first, so whitespace-only text becomes empty; NFC then makes decomposed accents
  // equal to precomposed ones.
  return unicode::composedNFC(unicode::trimmingWhitespaceAndNewlines(text));
}

bool canonicallyEqual(const std::string& a, const std::string& b) {
  // Byte equality is tested first, so equal texts skip both NFC conversions.
  return a == b || unicode::composedNFC(a) == unicode::composedNFC(b);
}

}  // namespace

// Item

nlohmann::json DictionaryStore::Item::toJson() const {
  return nlohmann::json{{"id", id.uuidString()},
                        {"preferred", preferred},
                        {"aliases", aliases},
                        {"isEnabled", isEnabled}};
}

DictionaryStore::Item DictionaryStore::Item::fromJson(const nlohmann::json& value,
                                                      const std::string& where) {
  platform::json::ObjectReader reader(value, where);
  Item item;
  std::string idText = reader.requireString("id");
  auto id = platform::Uuid::parse(idText);
  // A text that is no UUID is reported at the path of the "id" key.
  if (!id) throw platform::JsonError(reader.pathOf("id") + ": expected a UUID");
  item.id = *id;
  item.preferred = reader.requireString("preferred");
  const nlohmann::json& aliases = reader.requireArray("aliases");
  for (std::size_t index = 0; index < aliases.size(); ++index) {
    // Each alias must be a string; the error names its index, as in a path ending "aliases[2]".
    if (!aliases[index].is_string()) {
      throw platform::JsonError(
          fmt::format("{}[{}]: expected a string", reader.pathOf("aliases"), index));
    }
    item.aliases.push_back(aliases[index].get<std::string>());
  }
  item.isEnabled = reader.requireBool("isEnabled");
  return item;
}

bool operator==(const DictionaryStore::Item& a, const DictionaryStore::Item& b) {
  // Id, enabled flag and alias count must match exactly, and aliases are compared pairwise in
  // order.
  if (a.id != b.id || a.isEnabled != b.isEnabled || a.aliases.size() != b.aliases.size())
    return false;
  if (!canonicallyEqual(a.preferred, b.preferred)) return false;
  for (std::size_t index = 0; index < a.aliases.size(); ++index) {
    if (!canonicallyEqual(a.aliases[index], b.aliases[index])) return false;
  }
  return true;
}

// Errors

DictionaryStore::ValidationError::ValidationError(Case kind, std::string key)
    : case_(kind), key_(std::move(key)) {
  switch (case_) {
    case Case::duplicateAlias:
      // Only this case puts the key into the text, between curly quotes.
      description_ =
          "The alias \u201C" + key_ + "\u201D is already used, including by disabled items.";
      break;
    case Case::emptyPreferred:
      description_ = "Enter a preferred spelling.";
      break;
    case Case::emptyAlias:
      description_ = "Remove empty aliases or enter a spoken alias.";
      break;
    case Case::multilineAlias:
      description_ = "Spoken aliases must fit on one line.";
      break;
    case Case::duplicateID:
      description_ = "This dictionary item already exists.";
      break;
    case Case::missingItem:
      description_ = "This dictionary item no longer exists. Refresh the dictionary.";
      break;
  }
}

DictionaryStore::ValidationError DictionaryStore::ValidationError::duplicateAlias(std::string key) {
  return ValidationError(Case::duplicateAlias, std::move(key));
}

// Validation

std::vector<DictionaryStore::Item> DictionaryStore::validated(std::vector<Item> items) {
  std::unordered_set<std::string> idsSeen;
  std::unordered_set<std::string> keysSeen;
  for (Item& item : items) {
    // Ids are compared by their text form; a repeated id throws before that item's texts are
    // touched.
    if (!idsSeen.insert(item.id.uuidString()).second) throw ValidationError::duplicateID();
    item.preferred = normalized(item.preferred);
    if (item.preferred.empty()) throw ValidationError::emptyPreferred();
    for (std::string& alias : item.aliases) {
      // The line-break test runs on the raw alias, before trimming.
      if (unicode::containsLineBreak(alias)) throw ValidationError::multilineAlias();
      std::string normalizedAlias = normalized(alias);
      if (normalizedAlias.empty()) throw ValidationError::emptyAlias();
      std::string key = unicode::comparisonKey(normalizedAlias);
      // An alias that is not empty after trimming can still have an empty comparison key, and is
      // refused the same way.
      if (key.empty()) throw ValidationError::emptyAlias();
      // Keys are collected over all items, so no two aliases anywhere in the list, even within one
      // item, may share a key.
      if (!keysSeen.insert(key).second) throw ValidationError::duplicateAlias(std::move(key));
      // The list is a local copy, so aliases normalised in place before a later check throws never
      // reach the caller.
      alias = std::move(normalizedAlias);
    }
  }
  return items;
}

// Store

std::filesystem::path DictionaryStore::defaultFileURL() {
  return platform::AppPaths::fromEnvironment().dictionaryFile();
}

DictionaryStore::DictionaryStore(std::filesystem::path fileURL,
                                 std::shared_ptr<platform::WorkerQueue> queue)
    : DictionaryStore(std::move(fileURL), replaceByRenaming, readWholeFile, std::move(queue)) {}

DictionaryStore::DictionaryStore(std::filesystem::path fileURL, ReplaceFile replaceFile,
                                 LoadFile loadFile, std::shared_ptr<platform::WorkerQueue> queue)
    : store_(std::move(fileURL), std::move(replaceFile), loadFile, std::move(queue)) {}

platform::Task<std::vector<DictionaryStore::Item>> DictionaryStore::items() const {
  return store_.items();
}

platform::Task<DictionaryStore::Snapshot> DictionaryStore::snapshot() const {
  return store_.snapshot();
}

platform::Task<void> DictionaryStore::add(Item item) {
  return store_.add(std::move(item));
}

platform::Task<void> DictionaryStore::update(Item item) {
  return store_.update(std::move(item));
}

platform::Task<DictionaryStore::Item> DictionaryStore::deleteItem(platform::Uuid id) {
  return store_.deleteItem(id);
}

// Explicit instantiation emits the document store's code for the dictionary traits in this
// translation unit.
template class PersonalizationDocumentStore<DictionaryStore::DocumentTraits>;

}  // namespace quorvane
