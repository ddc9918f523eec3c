#include "app/qt/PersonalizationSettingsView.h"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>

#include "app/qt/PersonalizationEditorSheet.h"
#include "app/qt/PersonalizationSectionWidget.h"
#include "tests/app/qt/ViewTesting.h"

namespace quorvane {
namespace {

using testing::waitUntil;
using PersonalizationSettingsViewTest = testing::DictionaryViewFixture;

using testing::visibleWithText;

TEST_F(PersonalizationSettingsViewTest, AWordIsAddedThroughTheSheetAfterARefusedSave) {
  view->show();
  ASSERT_TRUE(
      waitUntil([&] { return visibleWithText<QLabel>(*view, "No dictionary words yet."); }));

  view->section()->addButton()->click();
  ASSERT_TRUE(waitUntil([&] { return view->sheet() && view->sheet()->isVisible(); }));
  PersonalizationEditorSheet* sheet = view->sheet();
  sheet->saveButton()->click();
  ASSERT_TRUE(
      waitUntil([&] { return visibleWithText<QLabel>(*sheet, "Enter a preferred spelling."); }));
  EXPECT_TRUE(sheet->isVisible()) << "a refused save leaves the sheet open";

  sheet->field()->setText("Quorvane");
  sheet->findChild<QPlainTextEdit*>()->setPlainText("cor vane\nquor vain\n");
  sheet->saveButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !view->sheet(); }));
  ASSERT_TRUE(waitUntil([&] { return visibleWithText<QLabel>(*view, "cor vane, quor vain"); }));
  EXPECT_NE(document().find("\"quor vain\""), std::string::npos);
  EXPECT_FALSE(visibleWithText<QLabel>(*view, "Enter a preferred spelling."));
}

TEST_F(PersonalizationSettingsViewTest, AnEnabledWordIsDeletedAfterTheDialogAndComesBackByUndo) {
  view->show();
  ASSERT_TRUE(waitUntil([&] { return model->isLoaded(); }));
  bool saved = false;
  model->save(DictionaryStore::Item{.preferred = "Kilimanjaro"}, [&](bool ok) { saved = ok; });
  ASSERT_TRUE(waitUntil([&] { return saved && visibleWithText<QLabel>(*view, "Kilimanjaro"); }));

  visibleWithText<QPushButton>(*view, "Delete")->click();
  ASSERT_TRUE(waitUntil([&] { return view->section()->deletionDialog() != nullptr; }));
  QMessageBox* dialog = view->section()->deletionDialog();
  EXPECT_EQ(dialog->informativeText().toStdString(),
            "Delete “Kilimanjaro”? Undo is available until your next change or when Settings "
            "closes.");
  QAbstractButton* confirm = nullptr;
  for (QAbstractButton* button : dialog->buttons()) {
    if (button->text() == "Delete Word") confirm = button;
  }
  ASSERT_NE(confirm, nullptr);
  confirm->click();
  ASSERT_TRUE(
      waitUntil([&] { return visibleWithText<QLabel>(*view, "No dictionary words yet."); }));
  EXPECT_EQ(model->pendingDeletion(), std::nullopt);

  QPushButton* undo = visibleWithText<QPushButton>(*view, "Undo Delete");
  ASSERT_TRUE(waitUntil([&] { return undo->isEnabled(); }));
  undo->click();
  ASSERT_TRUE(waitUntil([&] { return visibleWithText<QLabel>(*view, "Kilimanjaro"); }));
  EXPECT_NE(document().find("Kilimanjaro"), std::string::npos);
}

}  // namespace
}  // namespace quorvane
