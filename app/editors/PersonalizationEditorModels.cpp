/*
 * Connects the dictionary and snippet stores to the generic management model. Each make function
 * wraps its store factory in a lambda that turns the store it returns into an Access record of
 * four calls. It also passes functions that give an item's search text, read its enabled flag, and
 * copy it with that flag changed.
 */
#include "app/editors/PersonalizationEditorModels.h"

#include <utility>

namespace quorvane {

namespace {

// The four store calls on one store object, which the access record keeps alive. Each call runs
// on the store's own queue and resumes on the main thread; errors pass through unchanged.
template <class Store, class Item = typename Store::Item>
typename PersonalizationManagementModel<Item>::Access accessTo(std::shared_ptr<Store> store) {
  // Each lambda holds its own copy of the shared_ptr, so the store lives as long as any of the
  // four functions.
  return {
      .items = [store] { return store->items(); },
      .add = [store](Item item) { return store->add(std::move(item)); },
      .update = [store](Item item) { return store->update(std::move(item)); },
      .deleteItem = [store](platform::Uuid id) { return store->deleteItem(id); },
  };
}

template <class Item>
Item changingEnabled(const Item& item, bool isEnabled) {
  // Returns a changed copy and leaves the given item as it is.
  Item copy = item;
  copy.isEnabled = isEnabled;
  return copy;
}

template <class Item>
bool isEnabled(const Item& item) {
  return item.isEnabled;
}

}  // namespace

// Each call makes a new store object on the default file.
std::shared_ptr<DictionaryStore> openDefaultDictionaryStore() {
  return std::make_shared<DictionaryStore>(DictionaryStore::defaultFileURL());
}

std::shared_ptr<SnippetStore> openDefaultSnippetStore() {
  return std::make_shared<SnippetStore>(SnippetStore::defaultFileURL());
}

// The preferred spelling, then each alias, joined by single spaces: preferred "colour" with the
// alias "color" gives "colour color".
std::string dictionarySearchableText(const DictionaryStore::Item& item) {
  std::string text = item.preferred;
  for (const std::string& alias : item.aliases) text += " " + alias;
  return text;
}

std::string snippetSearchableText(const SnippetStore::Item& item) {
  return item.trigger + " " + item.replacement;
}

std::shared_ptr<DictionaryEditorModel> makeDictionaryEditorModel(
    platform::TaskEnvironment environment, std::shared_ptr<PersonalizationEditingSession> session,
    DictionaryStoreFactory store) {
  using Item = DictionaryStore::Item;
  // The store factory runs inside the access lambda, so a store is made each time the model asks
  // for access, not when the model is built.
  return DictionaryEditorModel::make(
      std::move(environment), std::move(session),
      [store = std::move(store)] { return accessTo<DictionaryStore>(store()); },
      dictionarySearchableText, isEnabled<Item>, changingEnabled<Item>);
}

std::shared_ptr<SnippetEditorModel> makeSnippetEditorModel(
    platform::TaskEnvironment environment, std::shared_ptr<PersonalizationEditingSession> session,
    SnippetStoreFactory store) {
  using Item = SnippetStore::Item;
  return SnippetEditorModel::make(
      std::move(environment), std::move(session),
      [store = std::move(store)] { return accessTo<SnippetStore>(store()); }, snippetSearchableText,
      isEnabled<Item>, changingEnabled<Item>);
}

}  // namespace quorvane
