#include <string>

#include <gtest/gtest.h>
#include <QApplication>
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
  ASSERT_TRUE(waitUntil([&] { return model->isLoaded() && view->isActiveWindow(); }));

  QPushButton* add = view->section()->addButton();
  keyboard.click(add->mapToGlobal(add->rect().center()));
  ASSERT_TRUE(waitUntil([&] {
    return view->sheet() && view->sheet()->isActiveWindow() && view->sheet()->field()->hasFocus();
  }));
  keyboard.type("Quorvane");
  ASSERT_TRUE(waitUntil([&] { return view->sheet()->field()->text() == "Quorvane"; }));
  keyboard.key(XK_Return);

  ASSERT_TRUE(waitUntil([&] { return document().find("\"Quorvane\"") != std::string::npos; }));
  EXPECT_TRUE(waitUntil([&] { return !view->sheet(); }));
}

}  // namespace
}  // namespace quorvane
