/*
 * Tests the history window's content widget and the window built on a model. A layout test renders
 * one fixed presentation, records where each visible button and the list sit, then renders several
 * errors and notices and expects every position to stay the same. The fixture tests reload a model
 * holding four entries and check listing, copying to the pasteboard, search filtering, confirmed
 * deletion and stopping playback on close. They poll with waitUntil because the model's work and
 * the redraws finish on later turns of the event loop.
 */
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>

#include "app/qt/HistoryContentWidget.h"
#include "tests/app/qt/ViewTesting.h"

// Rectangles read as x,y widthxheight in failures.
inline void PrintTo(const QRect& rect, std::ostream* out) {
  *out << rect.x() << ',' << rect.y() << ' ' << rect.width() << 'x' << rect.height();
}

namespace quorvane {
namespace {

using testing::visibleWithText;
using testing::waitUntil;
using HistoryWindowTest = testing::HistoryWindowFixture;

// Where each shown button and the list are in `content`, by title.
std::map<std::string, QRect> placesOfControls(HistoryContentWidget& content) {
  // Events are processed around an explicit layout activation, so a render's pending relayout is
  // applied before any geometry is read.
  QApplication::processEvents();
  content.layout()->activate();
  QApplication::processEvents();
  std::map<std::string, QRect> places;
  // Keyed by button text, so a later button with the same text replaces an earlier one in the map.
  for (QAbstractButton* button : content.findChildren<QAbstractButton*>()) {
    if (!button->isVisible()) continue;
    // Positions are mapped into content coordinates, so a shift anywhere in the nesting shows up.
    places[button->text().toStdString()] = QRect(button->mapTo(&content, QPoint()), button->size());
  }
  // The list is included because it would move if a message pushed content down.
  places["the list"] = QRect(content.list()->mapTo(&content, QPoint()), content.list()->size());
  return places;
}

TEST(HistoryContentWidget, NoticesAndErrorsMoveNothingUnderThePointer) {
  HistoryContentWidget content({});
  // A fixed width, checked again at the end to show that long lines do not widen the widget.
  content.resize(960, 600);
  const platform::Uuid id = platform::Uuid::random();
  HistoryWindowPresentation shown;
  shown.rows = {{id, "Please send the quarterly report", "Mail · 1/2/27, 10:30"}};
  shown.selectedID = id;
  shown.showsLoadMore = true;
  shown.loadMoreEnabled = true;
  shown.detail = HistoryEntryDetail{.id = id,
                                    .finalText = "Please send the quarterly report",
                                    .result = "Inserted",
                                    .duration = "2.0 seconds",
                                    .language = "en",
                                    .failureSummary = std::nullopt,
                                    .rawText = "please send the quarterly report",
                                    .recordingAvailable = true,
                                    .deleteEnabled = true,
                                    .retryEnabled = true,
                                    .retryTitle = "Retry Transcription"};
  content.render(shown);
  content.show();
  const auto before = placesOfControls(content);
  // Guards that the detail pane's buttons are among the recorded places, so the comparisons cover
  // them.
  ASSERT_TRUE(before.contains("Play") && before.contains("Delete…") && before.contains("Copy"));

  struct Case {
    std::optional<std::string> error;
    std::optional<std::string> notice;
  };
  // Covers a notice alone, an error alone, both together, and 400-character lines wider than the
  // 960-pixel window.
  const Case cases[] = {
      {std::nullopt, "Copied transcript."},
      {std::nullopt, "Retry saved. Use Copy to copy the new text."},
      {"No file manager is available.", std::nullopt},
      {"Recording unavailable. It may have been removed by audio retention.", "Playing recording."},
      {std::string(400, 'x'), std::string(400, 'y')},  // longer than the window is wide
  };
  for (const Case& shownLines : cases) {
    shown.errorMessage = shownLines.error;
    shown.notice = shownLines.notice;
    content.render(shown);
    // The whole map must match, so any moved, added or hidden button fails the check.
    EXPECT_EQ(placesOfControls(content), before)
        << shownLines.error.value_or("") << " / " << shownLines.notice.value_or("");
    // Each line that is set must also be visible in some label.
    for (const auto& line : {shownLines.error, shownLines.notice}) {
      if (line) {
        EXPECT_TRUE(visibleWithText<QLabel>(content, *line)) << *line;
      }
    }
  }
  // Clearing both lines must restore the same places.
  shown.errorMessage = std::nullopt;
  shown.notice = std::nullopt;
  content.render(shown);
  EXPECT_EQ(placesOfControls(content), before);
  EXPECT_EQ(content.width(), 960);
}

TEST_F(HistoryWindowTest, ListsThePageAndCopiesTheEntryInTheDetailPane) {
  window->show();
  model->start(model->reload());
  // The fixture's history holds four entries.
  ASSERT_TRUE(waitUntil([&] { return window->content()->list()->count() == 4; }));
  EXPECT_EQ(window->windowTitle().toStdString(), "Quorvane History");
  ASSERT_TRUE(waitUntil([&] { return visibleWithText<QLabel>(*window, "Paste sent"); }));
  EXPECT_TRUE(visibleWithText<QLabel>(*window, "Grüße aus Zürich"));

  // Selecting row 1 changes the model's selection at once. render() then draws that entry's detail
  // before the copy button is looked up.
  window->content()->list()->setCurrentRow(1);
  EXPECT_EQ(model->selectedEntry()->finalText(), "明日の会議は午後三時からです。");
  window->render();
  auto* copy = window->findChild<QPushButton*>("history-copy");
  ASSERT_NE(copy, nullptr);
  copy->click();
  EXPECT_EQ(pasteboard->contents, "明日の会議は午後三時からです。");
  EXPECT_TRUE(waitUntil([&] { return visibleWithText<QLabel>(*window, "Copied transcript."); }));
}

TEST_F(HistoryWindowTest, TheSearchFieldFiltersTheListAfterItsDelay) {
  window->show();
  model->start(model->reload());
  ASSERT_TRUE(waitUntil([&] { return window->content()->list()->count() == 4; }));
  QLineEdit* search = window->content()->searchField();
  EXPECT_EQ(search->objectName().toStdString(), "history-search");
  // setText does not emit textEdited, so the test emits it as typing would.
  search->setText("zürich");
  search->textEdited(search->text());
  // The loading line shows while the delayed search runs.
  EXPECT_TRUE(waitUntil([&] { return visibleWithText<QLabel>(*window, "Loading history…"); }));
  ASSERT_TRUE(waitUntil([&] { return window->content()->list()->count() == 1; }));
  // The lower-case query "zürich" is expected to match "Grüße aus Zürich".
  EXPECT_EQ(listedTexts(), std::vector<std::string>{"Grüße aus Zürich"});

  search->setText("nothing like it");
  search->textEdited(search->text());
  // A query with no matches empties the list and leaves no entry selected.
  ASSERT_TRUE(waitUntil([&] { return visibleWithText<QLabel>(*window, "No matching history"); }));
  EXPECT_EQ(window->content()->list()->count(), 0);
  EXPECT_TRUE(visibleWithText<QLabel>(*window, "Select a transcript"));
}

TEST_F(HistoryWindowTest, DeleteAllAsksFirstAndCancelKeepsEverything) {
  window->show();
  model->start(model->reload());
  ASSERT_TRUE(waitUntil([&] { return window->content()->list()->count() == 4; }));

  visibleWithText<QPushButton>(*window, "Delete All History…")->click();
  ASSERT_TRUE(waitUntil([&] { return window->content()->deletionDialog() != nullptr; }));
  QMessageBox* dialog = window->content()->deletionDialog();
  EXPECT_EQ(dialog->text().toStdString(), "Delete all transcript history?");
  EXPECT_EQ(dialog->informativeText().toStdString(),
            "This cannot be undone. Audio recordings are not deleted.");
  // Cancel ends the pending deletion and all four entries remain.
  dialog->button(QMessageBox::Cancel)->click();
  ASSERT_TRUE(waitUntil([&] { return !model->pendingDeletion(); }));
  EXPECT_EQ(model->entries().size(), 4u);

  visibleWithText<QPushButton>(*window, "Delete…")->click();
  ASSERT_TRUE(waitUntil([&] { return window->content()->deletionDialog() != nullptr; }));
  dialog = window->content()->deletionDialog();
  EXPECT_EQ(dialog->text().toStdString(), "Delete this transcript?");
  visibleWithText<QPushButton>(*dialog, "Delete")->click();
  // Confirming the single delete leaves three entries, and the notice says the recordings were
  // kept.
  ASSERT_TRUE(waitUntil([&] { return model->entries().size() == 3; }));
  EXPECT_EQ(model->notice(), "History deleted. Recordings were kept.");
  EXPECT_FALSE(model->pendingDeletion());
}

TEST_F(HistoryWindowTest, ClosingTheWindowStopsThePlayback) {
  window->show();
  model->start(model->reload());
  ASSERT_TRUE(waitUntil([&] { return visibleWithText<QPushButton>(*window, "Play"); }));
  visibleWithText<QPushButton>(*window, "Play")->click();
  // The fixture's playing flag turns on at the click itself.
  EXPECT_TRUE(*playing);
  EXPECT_TRUE(waitUntil([&] { return visibleWithText<QLabel>(*window, "Playing recording."); }));
  // Closing the window turns the playing flag off.
  window->close();
  EXPECT_FALSE(*playing);
}

}  // namespace
}  // namespace quorvane
