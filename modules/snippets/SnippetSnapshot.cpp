/*
 * Builds a snapshot's shared, read-only data in one pass: the full item list plus a hash map from
 * each enabled trigger's comparison key to its item. match() and expand() answer a whole utterance
 * by reducing it to that same key.
 */
#include <unordered_map>

#include "modules/snippets/SnippetStore.h"

namespace quorvane {

struct SnippetStore::Snapshot::Data {
  std::vector<Item> items;
  // The enabled items by the comparison key of their trigger.
  std::unordered_map<std::string, Item> replacements;
};

SnippetStore::Snapshot::Snapshot(std::vector<Item> items) {
  // The data is filled in completely before it becomes data_, a pointer to const, so copies of a
  // snapshot share one unchanging object.
  auto data = std::make_shared<Data>();
  data->items = std::move(items);
  for (const Item& item : data->items) {
    // Disabled items stay in items() but never enter the map. If two enabled items shared a key,
    // emplace would keep the first.
    if (item.isEnabled) data->replacements.emplace(comparisonKey(item.trigger), item);
  }
  data_ = std::move(data);
}

const std::vector<SnippetStore::Item>& SnippetStore::Snapshot::items() const {
  return data_->items;
}

std::optional<SnippetStore::Item> SnippetStore::Snapshot::match(const std::string& text) const {
  // When nothing is enabled, this skips computing the key, which normalises the whole text.
  if (data_->replacements.empty()) return std::nullopt;
  auto found = data_->replacements.find(comparisonKey(text));
  if (found == data_->replacements.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> SnippetStore::Snapshot::expand(const std::string& text) const {
  auto item = match(text);
  if (!item) return std::nullopt;
  return item->replacement;
}

}  // namespace quorvane
