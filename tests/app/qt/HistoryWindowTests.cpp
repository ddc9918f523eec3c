#include <string>

#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>

#include "app/qt/HistoryContentWidget.h"
#include "tests/app/qt/ViewTesting.h"

namespace quorvane {
namespace {

using testing::visibleWithText;
using testing::waitUntil;
using HistoryWindowTest = testing::HistoryWindowFixture;

TEST_F(HistoryWindowTest, ListsThePageAndCopiesTheEntryInTheDetailPane) {
  window->show();
  model->start(model->reload());
  ASSERT_TRUE(waitUntil([&] { return window->content()->list()->count() == 4; }));
  EXPECT_EQ(window->windowTitle().toStdString(), "Quorvane History");
  ASSERT_TRUE(waitUntil([&] { return visibleWithText<QLabel>(*window, "Paste sent"); }));
  EXPECT_TRUE(visibleWithText<QLabel>(*window, "Grüße aus Zürich"));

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
  search->setText("zürich");
  search->textEdited(search->text());
  EXPECT_TRUE(waitUntil([&] { return visibleWithText<QLabel>(*window, "Loading history…"); }));
  ASSERT_TRUE(waitUntil([&] { return window->content()->list()->count() == 1; }));
  EXPECT_EQ(listedTexts(), std::vector<std::string>{"Grüße aus Zürich"});

  search->setText("nothing like it");
  search->textEdited(search->text());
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
  dialog->button(QMessageBox::Cancel)->click();
  ASSERT_TRUE(waitUntil([&] { return !model->pendingDeletion(); }));
  EXPECT_EQ(model->entries().size(), 4u);

  visibleWithText<QPushButton>(*window, "Delete…")->click();
  ASSERT_TRUE(waitUntil([&] { return window->content()->deletionDialog() != nullptr; }));
  dialog = window->content()->deletionDialog();
  EXPECT_EQ(dialog->text().toStdString(), "Delete this transcript?");
  visibleWithText<QPushButton>(*dialog, "Delete")->click();
  ASSERT_TRUE(waitUntil([&] { return model->entries().size() == 3; }));
  EXPECT_EQ(model->notice(), "History deleted. Recordings were kept.");
  EXPECT_FALSE(model->pendingDeletion());
}

TEST_F(HistoryWindowTest, ClosingTheWindowStopsThePlayback) {
  window->show();
  model->start(model->reload());
  ASSERT_TRUE(waitUntil([&] { return visibleWithText<QPushButton>(*window, "Play"); }));
  visibleWithText<QPushButton>(*window, "Play")->click();
  EXPECT_TRUE(*playing);
  EXPECT_TRUE(waitUntil([&] { return visibleWithText<QLabel>(*window, "Playing recording."); }));
  window->close();
  EXPECT_FALSE(*playing);
}

}  // namespace
}  // namespace quorvane
