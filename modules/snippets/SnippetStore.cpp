/*
 * Supplies the snippet item's JSON form and equality, the validation rules for stored lists, and
 * the comparison key they rely on. validated() and Snapshot lookups derive keys through the same
 * Snapshot::comparisonKey, so a trigger accepted here is found again at dictation time. The
 * store's operations forward to store_, and the explicit instantiation at the end generates
 * PersonalizationDocumentStore's code for the snippet traits in this file.
 */
#include "modules/snippets/SnippetStore.h"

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
  return unicode::composedNFC(unicode::collapsingSpacesAndLineBreaks(text));
}

// Identical bytes skip composition. Otherwise "é" as one code point and as "e" plus a combining
// accent compare equal after NFC.
bool canonicallyEqual(const std::string& a, const std::string& b) {
  return a == b || unicode::composedNFC(a) == unicode::composedNFC(b);
}

}  // namespace

// Item

nlohmann::json SnippetStore::Item::toJson() const {
  // nlohmann::json's default object type sorts its keys, so the document lists them alphabetically
  // whatever the order written here.
  return nlohmann::json{{"id", id.uuidString()},
                        {"trigger", trigger},
                        {"replacement", replacement},
                        {"isEnabled", isEnabled}};
}

SnippetStore::Item SnippetStore::Item::fromJson(const nlohmann::json& value,
                                                const std::string& where) {
  platform::json::ObjectReader reader(value, where);
  Item item;
  std::string idText = reader.requireString("id");
  auto id = platform::Uuid::parse(idText);
  // The error names the key's path, so it points at the bad field.
  if (!id) throw platform::JsonError(reader.pathOf("id") + ": expected a UUID");
  item.id = *id;
  item.trigger = reader.requireString("trigger");
  item.replacement = reader.requireString("replacement");
  item.isEnabled = reader.requireBool("isEnabled");
  return item;
}

bool operator==(const SnippetStore::Item& a, const SnippetStore::Item& b) {
  return a.id == b.id && a.isEnabled == b.isEnabled && canonicallyEqual(a.trigger, b.trigger) &&
         canonicallyEqual(a.replacement, b.replacement);
}

// Errors

SnippetStore::ValidationError::ValidationError(Case kind, std::string key)
    : case_(kind), key_(std::move(key)) {
  // Only duplicateTrigger puts key_ into its text, and that is the comparison key, not the trigger
  // as typed.
  switch (case_) {
    case Case::duplicateTrigger:
      description_ =
          "The trigger \u201C" + key_ + "\u201D is already used, including by disabled snippets.";
      break;
    case Case::emptyTrigger:
      description_ =
          "Enter a spoken trigger containing more than whitespace or a sentence terminator.";
      break;
    case Case::multilineTrigger:
      description_ = "Spoken triggers must fit on one line.";
      break;
    case Case::duplicateID:
      description_ = "This snippet already exists.";
      break;
    case Case::missingItem:
      description_ = "This snippet no longer exists. Refresh the snippets list.";
      break;
  }
}

SnippetStore::ValidationError SnippetStore::ValidationError::duplicateTrigger(std::string key) {
  return ValidationError(Case::duplicateTrigger, std::move(key));
}

// Validation

std::vector<SnippetStore::Item> SnippetStore::validated(std::vector<Item> items) {
  std::unordered_set<std::string> idsSeen;
  std::unordered_set<std::string> keysSeen;
  for (Item& item : items) {
    // Checks run item by item, so the first failing item decides the error. A repeated id is
    // reported before anything about its trigger.
    if (!idsSeen.insert(item.id.uuidString()).second) throw ValidationError::duplicateID();
    // Line breaks are looked for before normalized() collapses them, so that multiline input is
    // refused rather than silently joined.
    if (unicode::containsLineBreak(item.trigger)) throw ValidationError::multilineTrigger();
    // The trigger is rewritten in place, so the returned list carries normalised triggers.
    item.trigger = normalized(item.trigger);
    std::string key = Snapshot::comparisonKey(item.trigger);
    // For example, "  ?  " normalises to "?", the terminator is dropped, and the empty key gives
    // emptyTrigger.
    if (key.empty()) throw ValidationError::emptyTrigger();
    // Disabled items take part, so they still reserve their triggers. For example, "Sign off."
    // after "sign off" throws duplicateTrigger.
    if (!keysSeen.insert(key).second) throw ValidationError::duplicateTrigger(std::move(key));
  }
  return items;
}

std::string SnippetStore::Snapshot::comparisonKey(std::string_view text) {
  std::string trimmed = normalized(text);
  // Comparing the whole final grapheme means a "." carrying a combining mark is not taken for a
  // terminator.
  std::string_view last = unicode::lastGrapheme(trimmed);
  if (last == "." || last == "!" || last == "?") {
    // The terminators are single ASCII bytes, so dropping one byte removes exactly one of them:
    // "Hello ." becomes "Hello", and "Wow!!" becomes "Wow!".
    trimmed = unicode::trimmingWhitespaceAndNewlines(
        std::string_view(trimmed).substr(0, trimmed.size() - 1));
  }
  return unicode::comparisonKey(trimmed);
}

// Store

std::filesystem::path SnippetStore::defaultFileURL() {
  return platform::AppPaths::fromEnvironment().snippetsFile();
}

SnippetStore::SnippetStore(std::filesystem::path fileURL,
                           std::shared_ptr<platform::WorkerQueue> queue)
    : SnippetStore(std::move(fileURL), replaceByRenaming, readWholeFile, std::move(queue)) {}

SnippetStore::SnippetStore(std::filesystem::path fileURL, ReplaceFile replaceFile,
                           LoadFile loadFile, std::shared_ptr<platform::WorkerQueue> queue)
    : store_(std::move(fileURL), std::move(replaceFile), loadFile, std::move(queue)) {}

// These operations only hand over to store_, which does the queueing, validation and saving.
platform::Task<std::vector<SnippetStore::Item>> SnippetStore::items() const {
  return store_.items();
}

platform::Task<SnippetStore::Snapshot> SnippetStore::snapshot() const {
  return store_.snapshot();
}

platform::Task<void> SnippetStore::add(Item item) {
  return store_.add(std::move(item));
}

platform::Task<void> SnippetStore::update(Item item) {
  return store_.update(std::move(item));
}

platform::Task<SnippetStore::Item> SnippetStore::deleteItem(platform::Uuid id) {
  return store_.deleteItem(id);
}

template class PersonalizationDocumentStore<SnippetStore::DocumentTraits>;

}  // namespace quorvane
