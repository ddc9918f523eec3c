#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/editors/PersonalizationEditorModels.h"
#include "platform/foundation/Uuid.h"

namespace quorvane {

// The fixed texts of one editor section and its sheet.
struct PersonalizationSectionTexts {
  std::string description;
  std::string searchPlaceholder;
  std::string addTitle;
  std::string emptyList;
  std::string noMatches;
  std::string unavailable;
  std::string loading;
  std::string footer;
  std::string confirmationTitle;
  std::string confirmTitle;
  std::string sheetTitle;
  std::string fieldPlaceholder;
  std::string areaLabel;
  std::string areaAccessibilityLabel;
  int areaHeight = 0;
};

const PersonalizationSectionTexts& dictionarySectionTexts();
const PersonalizationSectionTexts& snippetSectionTexts();

// One listed item as its row shows it.
struct PersonalizationSectionRow {
  platform::Uuid id;
  bool isEnabled = false;
  std::string headline;
  std::string detail;  // at most two lines of it are shown
  std::string enableAccessibilityLabel;
  std::string editAccessibilityLabel;
  std::string deleteAccessibilityLabel;
  friend bool operator==(const PersonalizationSectionRow&,
                         const PersonalizationSectionRow&) = default;
};

// The confirmation asked before an enabled item is deleted.
struct PersonalizationDeletionPrompt {
  std::string title;
  std::string message;
  std::string confirmTitle;
  platform::Uuid id;  // the item it asks about
  friend bool operator==(const PersonalizationDeletionPrompt&,
                         const PersonalizationDeletionPrompt&) = default;
};

// Everything one editor section shows, decided from its model; the Qt view only draws it.
struct PersonalizationSectionPresentation {
  std::string searchText;
  std::optional<std::string> errorMessage;
  std::optional<std::string> statusLine;  // only while no row is listed
  std::vector<PersonalizationSectionRow> rows;
  bool controlsEnabled = false;  // the button row, every row and the sheet
  bool addEnabled = false;
  bool undoEnabled = false;
  bool saveEnabled = false;  // the sheet's Save
  std::optional<PersonalizationDeletionPrompt> deletionPrompt;
};

PersonalizationSectionPresentation presentation(const DictionaryEditorModel& model);
PersonalizationSectionPresentation presentation(const SnippetEditorModel& model);

// The fields of the edit sheet: the one-line field (preferred spelling or trigger) and the text
// area (aliases or replacement).
enum class PersonalizationSheetField { field, area };

// The field that the model's last refusal is about, where a refused save puts the focus: the
// aliases for a refused alias, else the one-line field.
PersonalizationSheetField refusedField(const DictionaryEditorModel& model);
PersonalizationSheetField refusedField(const SnippetEditorModel& model);

// The aliases editor's text as the alias list handed to the store: every line, untrimmed, so
// that an empty or blank line reaches the store's refusal; one trailing empty line (a Return
// after the last alias) is dropped, and the empty text gives no aliases.
std::vector<std::string> aliasesFromEditorText(std::string_view text);
// The aliases as the editor shows them: one per line.
std::string editorTextFromAliases(const std::vector<std::string>& aliases);

}  // namespace quorvane
