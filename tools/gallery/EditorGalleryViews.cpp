/*
 * Builds the gallery views of the dictionary and snippet sections and their editor sheets.
 * section() places a PersonalizationSectionWidget inside a page with the Settings margins, hands
 * it a presentation and paints the page offscreen at 560×460. sheet() builds a
 * PersonalizationEditorSheet from values and an optional error and paints it at its size hint on a
 * canvas filled with the window colour. editorGalleryViews starts most presentations from loaded()
 * and then sets the fields of each state. The callbacks keep references to the section texts, so
 * those texts must outlive the views.
 */
#include "tools/gallery/EditorGalleryViews.h"

#include <memory>
#include <string>
#include <utility>

#include <QPalette>
#include <QVBoxLayout>
#include <QWidget>

#include "app/editors/PersonalizationSectionPresentation.h"
#include "app/qt/PersonalizationEditorSheet.h"
#include "app/qt/PersonalizationSectionWidget.h"

namespace quorvane::gallery {

namespace {

// Every section view uses this size both as its canvas and as the size the page is laid out at.
constexpr QSize kSectionSize(560, 460);

// The headline is copied rather than moved because the last three strings are built from it, for
// example "Edit Zürich". Each call draws a new random id, so rows never share one.
PersonalizationSectionRow row(std::string headline, std::string detail, bool isEnabled = true) {
  return {platform::Uuid::random(),
          isEnabled,
          headline,
          std::move(detail),
          "Enable " + headline,
          "Edit " + headline,
          "Delete " + headline};
}

// Draws a laid-out widget, hidden, at its size.
void paintWidget(QPainter& painter, QWidget& widget, QSize size) {
  // The attribute lets show() lay out the widget without a window appearing. The widget is hidden
  // again after it is drawn.
  widget.setAttribute(Qt::WA_DontShowOnScreen);
  widget.resize(size);
  widget.show();
  widget.render(&painter, QPoint(), QRegion(),
                QWidget::DrawWindowBackground | QWidget::DrawChildren);
  widget.hide();
}

GalleryView section(std::string name, std::string description,
                    const PersonalizationSectionTexts& texts,
                    PersonalizationSectionPresentation shown) {
  return GalleryView{std::move(name), std::move(description), kSectionSize,
                     [&texts, shown](QPainter& painter) {
                       // With the margin that the Settings window's page gives it.
                       QWidget page;
                       // The layout and the section widget are parented to the page, so both are
                       // destroyed with it when the callback ends.
                       auto* layout = new QVBoxLayout(&page);
                       layout->setContentsMargins(12, 8, 12, 12);
                       auto* widget = new PersonalizationSectionWidget(texts, {}, &page);
                       layout->addWidget(widget);
                       // The presentation is applied before the page is laid out and painted.
                       widget->render(shown);
                       paintWidget(painter, page, kSectionSize);
                     }};
}

// Sheets are drawn at their natural height on a canvas of a fixed size, chosen to fit them.
GalleryView sheet(std::string name, std::string description,
                  const PersonalizationSectionTexts& texts,
                  PersonalizationEditorSheet::Values values, std::optional<std::string> error,
                  QSize canvas) {
  return GalleryView{std::move(name), std::move(description), canvas,
                     [&texts, values, error, canvas](QPainter& painter) {
                       // The two flags passed to render are the same for both sheet views; only
                       // the values and the error vary.
                       PersonalizationEditorSheet widget(texts, values, {});
                       widget.render(true, true, error);
                       // The sheet is smaller than the canvas. Filling first with its window
                       // colour keeps the area around it from staying transparent.
                       painter.fillRect(QRect(QPoint(), canvas),
                                        widget.palette().color(QPalette::Window));
                       paintWidget(painter, widget, widget.sizeHint());
                     }};
}

// Turns on the controls, add and save for a loaded list. Undo stays at the presentation's default
// unless a state sets it, as dictionaryList does.
PersonalizationSectionPresentation loaded(std::vector<PersonalizationSectionRow> rows) {
  PersonalizationSectionPresentation shown;
  shown.rows = std::move(rows);
  shown.controlsEnabled = true;
  shown.addEnabled = true;
  shown.saveEnabled = true;
  return shown;
}

}  // namespace

std::vector<GalleryView> editorGalleryViews() {
  const auto& dictionary = dictionarySectionTexts();
  const auto& snippets = snippetSectionTexts();

  auto dictionaryEmpty = loaded({});
  dictionaryEmpty.statusLine = dictionary.emptyList;

  // The rows mix Latin, Japanese and Greek text, one disabled row, and aliases long enough to
  // overrun the row's two lines.
  auto dictionaryList = loaded({
      row("Quorvane", "cor vane, quor vain, kor vane"),
      row("Kilimanjaro", "Prompt spelling only"),
      row("Zürich", "zurich, zuerich", false),
      row("東京", "tokyo, toukyou"),
      row("Αθήνα", "athina, athens"),
      row("Dvořák",
          "dvorak, dvorzhak, a long list of aliases that goes on past what two lines of "
          "the row can hold, so the display cuts it off at the end of the second line"),
  });
  dictionaryList.undoEnabled = true;

  // Built without loaded(), so it has no rows, and add and save keep the presentation's defaults.
  PersonalizationSectionPresentation dictionaryError;
  dictionaryError.controlsEnabled = true;
  dictionaryError.statusLine = dictionary.unavailable;
  dictionaryError.errorMessage =
      "Dictionary format 2 is not supported. Preserve dictionary.json and open it with a "
      "compatible Quorvane version.";

  // Only the row that matches "manj" is passed, alongside the search text.
  auto dictionarySearch = loaded({row("Kilimanjaro", "Prompt spelling only")});
  dictionarySearch.searchText = "manj";

  auto snippetList = loaded({
      row("sign off", "Best regards,\nAda Lovelace"),
      row("my address", "221B Baker Street, London NW1 6XE"),
      row("blank", "Empty replacement", false),
      row("ありがとう", "どうもありがとうございます。"),
  });

  auto snippetsEmpty = loaded({});
  snippetsEmpty.statusLine = snippets.emptyList;

  // Keeps a loaded list and adds an error message, unlike dictionaryError, whose list is empty.
  PersonalizationSectionPresentation snippetError = loaded({row("sign off", "Best regards,")});
  snippetError.errorMessage =
      "The trigger “sign off” is already used, including by disabled snippets.";

  // The order of this list is the order in which these views appear in the catalog, right after
  // the overlay cards.
  return {
      section("dictionary-editor-empty", "Dictionary section with no words", dictionary,
              dictionaryEmpty),
      section("dictionary-editor-list", "Dictionary section with words in several scripts",
              dictionary, dictionaryList),
      section("dictionary-editor-search", "Dictionary section filtered by a search", dictionary,
              dictionarySearch),
      section("dictionary-editor-error", "Dictionary section whose document cannot be opened",
              dictionary, dictionaryError),
      sheet("dictionary-word-sheet", "The dictionary word sheet after a refused save", dictionary,
            {"Quorvane", "cor vane\n\nquor vain", true},
            "Remove empty aliases or enter a spoken alias.", QSize(440, 340)),
      section("snippet-editor-empty", "Snippets section with no snippets", snippets, snippetsEmpty),
      section("snippet-editor-list", "Snippets section with snippets in several scripts", snippets,
              snippetList),
      section("snippet-editor-error", "Snippets section showing a refused change", snippets,
              snippetError),
      sheet("snippet-sheet", "The snippet sheet", snippets,
            {"sign off", "Best regards,\nAda Lovelace", true}, std::nullopt, QSize(440, 360)),
  };
}

}  // namespace quorvane::gallery
