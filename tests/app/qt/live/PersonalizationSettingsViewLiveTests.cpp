/*
 * Types into the dictionary settings view with XTest. Adding a word through the editor sheet must
 * write it into the stored document and close the sheet. Switching a saved word's checkbox with
 * Space twice must turn it off and then on again, with the keyboard focus back on the same box
 * after each save.
 */
#include <string>

#include <gtest/gtest.h>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include "app/qt/PersonalizationEditorSheet.h"
#include "app/qt/PersonalizationSectionWidget.h"
#include "tests/app/qt/ViewTesting.h"
#include "tests/app/qt/live/XTestKeyboard.h"

namespace quorvane {
namespace {

using testing::waitUntil;
using testing::XTestKeyboard;
using PersonalizationSettingsViewLiveTest = testing::DictionaryViewFixture;

TEST_F(PersonalizationSettingsViewLiveTest, TypingAWordStoresItInTheDocument) {
  if (QApplication::platformName() != "xcb") GTEST_SKIP() << "no X display";
  XTestKeyboard keyboard;
  if (!keyboard.usable()) GTEST_SKIP() << "the X server has no XTest";

  view->setWindowTitle("Quorvane dictionary live test");
  view->show();
  view->activateWindow();
  // No input is sent until both the model is loaded and the view is the active window.
  ASSERT_TRUE(waitUntil([&] { return model->isLoaded() && view->isActiveWindow(); }));

  QPushButton* add = view->section()->addButton();
  keyboard.click(add->mapToGlobal(add->rect().center()));
  // The sheet is a window of its own. Typing waits until it is active and its field has the focus,
  // otherwise the letters would go to the view.
  ASSERT_TRUE(waitUntil([&] {
    return view->sheet() && view->sheet()->isActiveWindow() && view->sheet()->field()->hasFocus();
  }));
  keyboard.type("Quorvane");
  ASSERT_TRUE(waitUntil([&] { return view->sheet()->field()->text() == "Quorvane"; }));
  // Return commits the word from the sheet.
  keyboard.key(XK_Return);

  // The word shows up in the document as a quoted string once it has been saved.
  ASSERT_TRUE(waitUntil([&] { return document().find("\"Quorvane\"") != std::string::npos; }));
  EXPECT_TRUE(waitUntil([&] { return !view->sheet(); }));
}

TEST_F(PersonalizationSettingsViewLiveTest, SpaceTogglesAWordTwiceWithoutLosingTheFocus) {
  if (QApplication::platformName() != "xcb") GTEST_SKIP() << "no X display";
  XTestKeyboard keyboard;
  if (!keyboard.usable()) GTEST_SKIP() << "the X server has no XTest";

  view->setWindowTitle("Quorvane dictionary focus live test");
  view->show();
  view->activateWindow();
  ASSERT_TRUE(waitUntil([&] { return model->isLoaded() && view->isActiveWindow(); }));
  bool saved = false;
  // The word is saved through the model, not through the UI; saved records the ok flag passed to
  // the callback.
  model->save(DictionaryStore::Item{.preferred = "Kilimanjaro"}, [&](bool ok) { saved = ok; });
  QCheckBox* box = nullptr;
  // The row appears only after the save, so the box is looked up again on each try, by its visible
  // state and its accessible name.
  ASSERT_TRUE(waitUntil([&] {
    for (QCheckBox* candidate : view->findChildren<QCheckBox*>()) {
      if (candidate->isVisible() && candidate->accessibleName() == "Enable Kilimanjaro") {
        box = candidate;
      }
    }
    return saved && box && box->isEnabled();
  }));
  // Space goes to whichever widget has the focus, so the focus is confirmed before any key is
  // typed.
  box->setFocus();
  ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == box; }));

  // The first Space switches the word off and disables its row while it is saved; the focus comes
  // back to the box, so that the second Space switches it on again.
  keyboard.key(XK_space);
  // The box being enabled again marks the end of the save that disabled its row.
  ASSERT_TRUE(waitUntil([&] {
    return !model->isWorking() && !model->items().front().isEnabled && box->isEnabled();
  }));
  ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == box; }));
  keyboard.key(XK_space);
  ASSERT_TRUE(waitUntil(
      [&] { return !model->isWorking() && model->items().front().isEnabled && box->isChecked(); }));
  EXPECT_TRUE(waitUntil([&] { return QApplication::focusWidget() == box; }));
  // The document shows the word enabled again after the second save.
  EXPECT_NE(document().find("\"isEnabled\": true"), std::string::npos);
}

}  // namespace
}  // namespace quorvane
