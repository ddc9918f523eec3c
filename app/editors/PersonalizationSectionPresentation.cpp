/*
 * Turns a dictionary or snippet editor model into the plain values its section draws: the fixed
 * texts for each kind, one row per filtered item, a status line while no row shows, the enablement
 * flags and the deletion prompt. One template builds the presentation for both item kinds and
 * picks the row and name overloads by item type; the two public presentation functions only choose
 * which texts it gets. The file also maps the model's last failure onto the sheet field that
 * should take focus, and converts between the aliases text area and the alias list.
 */
#include "app/editors/PersonalizationSectionPresentation.h"

#include <fmt/format.h>

namespace quorvane {

const PersonalizationSectionTexts& dictionarySectionTexts() {
  // A function-local static, built on the first call and then handed out by reference, so every
  // caller shares this one instance.
  static const PersonalizationSectionTexts texts{
      .description =
          "Preferred spellings and spoken aliases. Changes apply to your next dictation.",
      .searchPlaceholder = "Search spellings or aliases",
      .addTitle = "Add Word…",
      .emptyList = "No dictionary words yet.",
      .noMatches = "No matching words.",
      .unavailable = "Dictionary unavailable. Try Refresh.",
      .loading = "Loading dictionary…",
      .footer = "Aliases are matched as whole words. Disabled entries still reserve their aliases.",
      .confirmationTitle = "Delete enabled dictionary word?",
      .confirmTitle = "Delete Word",
      .sheetTitle = "Dictionary Word",
      .fieldPlaceholder = "Preferred spelling",
      .areaLabel = "Spoken aliases — one per line (optional)",
      .areaAccessibilityLabel = "Spoken aliases, one per line",
      .areaHeight = 100,
  };
  return texts;
}

const PersonalizationSectionTexts& snippetSectionTexts() {
  static const PersonalizationSectionTexts texts{
      .description =
          "Speak an entire trigger phrase to insert its text. Changes apply to your next "
          "dictation.",
      .searchPlaceholder = "Search triggers or replacement text",
      .addTitle = "Add Snippet…",
      .emptyList = "No snippets yet.",
      .noMatches = "No matching snippets.",
      .unavailable = "Snippets unavailable. Try Refresh.",
      .loading = "Loading snippets…",
      .footer =
          "Whole-dictation matching only. Replacement text is inserted verbatim; "
          "placeholders remain literal.",
      .confirmationTitle = "Delete enabled snippet?",
      .confirmTitle = "Delete Snippet",
      .sheetTitle = "Snippet",
      .fieldPlaceholder = "Spoken trigger",
      .areaLabel = "Replacement text",
      .areaAccessibilityLabel = "Replacement text",
      .areaHeight = 160,
  };
  return texts;
}

namespace {

std::string deletionMessage(const std::string& name) {
  return fmt::format(
      "Delete “{}”? Undo is available until your next change or when Settings closes.", name);
}

PersonalizationSectionRow row(const DictionaryStore::Item& item) {
  std::string detail = "Prompt spelling only";
  // An item with aliases lists them joined by a comma and a space, so aliases "colour" and "color"
  // read "colour, color"; with no aliases the default detail stays.
  if (!item.aliases.empty()) detail = fmt::format("{}", fmt::join(item.aliases, ", "));
  return {item.id,
          item.isEnabled,
          item.preferred,
          std::move(detail),
          "Enable " + item.preferred,
          "Edit " + item.preferred,
          "Delete " + item.preferred};
}

PersonalizationSectionRow row(const SnippetStore::Item& item) {
  return {item.id,
          item.isEnabled,
          item.trigger,
          item.replacement.empty() ? std::string("Empty replacement") : item.replacement,
          "Enable " + item.trigger,
          "Edit " + item.trigger,
          "Delete " + item.trigger};
}

// These overloads let presentationOf pick the item's display name by its type, for the deletion
// message.
const std::string& name(const DictionaryStore::Item& item) {
  return item.preferred;
}
const std::string& name(const SnippetStore::Item& item) {
  return item.trigger;
}

template <class Item>
PersonalizationSectionPresentation presentationOf(const PersonalizationManagementModel<Item>& model,
                                                  const PersonalizationSectionTexts& texts) {
  PersonalizationSectionPresentation shown;
  shown.searchText = model.searchText();
  shown.errorMessage = model.errorMessage();
  // filteredItems builds a new vector on each call, and the rows keep the model's list order.
  for (const Item& item : model.filteredItems()) shown.rows.push_back(row(item));
  if (shown.rows.empty()) {
    // The search text counts as typed here, spaces included, while the filter trims it.
    if (model.isLoaded()) {
      // With an empty list and a search text of two spaces, this shows noMatches rather than
      // emptyList, because the untrimmed text is not empty.
      shown.statusLine = model.searchText().empty() ? texts.emptyList : texts.noMatches;
    } else {
      // The loading text shows both before the first load and during one; only the unavailable
      // state gets the refresh hint.
      shown.statusLine = model.availability() == PersonalizationAvailability::unavailable
                             ? texts.unavailable
                             : texts.loading;
    }
  }
  // This follows isWorking alone, so while the model is unloaded or unavailable the controls stay
  // enabled even though add and save do not.
  shown.controlsEnabled = !model.isWorking();
  shown.addEnabled = model.canEdit();
  shown.undoEnabled = model.canUndo();
  shown.saveEnabled = model.canEdit();
  // The prompt carries the pending item's id, so a confirmation names the exact item;
  // confirmDeletion then checks that the listed item still equals it.
  if (const auto& pending = model.pendingDeletion()) {
    shown.deletionPrompt = PersonalizationDeletionPrompt{
        texts.confirmationTitle, deletionMessage(name(*pending)), texts.confirmTitle, pending->id};
  }
  return shown;
}

}  // namespace

PersonalizationSectionPresentation presentation(const DictionaryEditorModel& model) {
  return presentationOf(model, dictionarySectionTexts());
}

PersonalizationSectionPresentation presentation(const SnippetEditorModel& model) {
  return presentationOf(model, snippetSectionTexts());
}

PersonalizationSheetField refusedField(const DictionaryEditorModel& model) {
  using Case = DictionaryStore::ValidationError::Case;
  // With no failure there is no refusal to point at, so the focus goes to the one-line field.
  if (!model.failure()) return PersonalizationSheetField::field;
  try {
    // Rethrowing is how the stored exception's type is inspected; any type other than
    // ValidationError falls through the catch-all to the field.
    std::rethrow_exception(model.failure());
  } catch (const DictionaryStore::ValidationError& refusal) {
    // Only the three alias refusals point at the text area; the preferred-spelling, id and
    // missing-item cases break out to the field.
    switch (refusal.kind()) {
      case Case::duplicateAlias:
      case Case::emptyAlias:
      case Case::multilineAlias:
        return PersonalizationSheetField::area;
      case Case::emptyPreferred:
      case Case::duplicateID:
      case Case::missingItem:
        break;
    }
  } catch (...) {
  }
  return PersonalizationSheetField::field;
}

PersonalizationSheetField refusedField(const SnippetEditorModel&) {
  // The snippet store refuses triggers only; the replacement is taken as it is.
  return PersonalizationSheetField::field;
}

std::vector<std::string> aliasesFromEditorText(std::string_view text) {
  std::vector<std::string> aliases;
  // The empty text gives no aliases, but a lone "\n" splits into two empty lines and keeps one
  // after the trailing one is dropped, so an empty alias reaches the store.
  if (text.empty()) return aliases;
  std::size_t start = 0;
  while (true) {
    // The split is on '\n' only, so a carriage return stays inside an alias; "a\nb\n" splits to
    // "a", "b" and "" before the trailing empty line is dropped.
    const std::size_t end = text.find('\n', start);
    aliases.emplace_back(
        text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // A Return after the last alias is no alias; other empty lines still reach the store.
  if (aliases.size() > 1 && aliases.back().empty()) aliases.pop_back();
  return aliases;
}

std::string editorTextFromAliases(const std::vector<std::string>& aliases) {
  // This reverses aliasesFromEditorText for lists whose last alias is not empty; the list "a", ""
  // gives "a\n", which reads back as just "a".
  return fmt::format("{}", fmt::join(aliases, "\n"));
}

}  // namespace quorvane
