/*
 * Drives the history window with real key and pointer input from XTest. Once the window is active
 * and lists the four entries the fixture's model reloads, a click puts the focus in the search
 * field. Typing "quarterly" must then leave exactly one entry listed and set the same text as the
 * model's search text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>

#include "app/qt/HistoryContentWidget.h"
#include "tests/app/qt/ViewTesting.h"
#include "tests/app/qt/live/XTestKeyboard.h"

namespace quorvane {
namespace {

using testing::waitUntil;
using testing::XTestKeyboard;
using HistoryWindowLiveTest = testing::HistoryWindowFixture;

TEST_F(HistoryWindowLiveTest, TypingIntoTheSearchFieldFiltersTheList) {
  // XTest needs an X server, so the test runs only on Qt's xcb platform.
  if (QApplication::platformName() != "xcb") GTEST_SKIP() << "no X display";
  XTestKeyboard keyboard;
  if (!keyboard.usable()) GTEST_SKIP() << "the X server has no XTest";

  window->setWindowTitle("Quorvane History live test");
  window->show();
  window->activateWindow();
  model->start(model->reload());
  ASSERT_TRUE(waitUntil(
      [&] { return window->isActiveWindow() && window->content()->list()->count() == 4; }));

  QLineEdit* search = window->content()->searchField();
  // A real click at the field's global center, so the focus arrives through X the way a user's
  // would.
  keyboard.click(search->mapToGlobal(search->rect().center()));
  ASSERT_TRUE(waitUntil([&] { return search->hasFocus(); }));
  keyboard.type("quarterly");
  ASSERT_TRUE(waitUntil([&] { return search->text() == "quarterly"; }));
  // The count is read only once the model has stopped loading, so a one-row list is its final
  // result and not a step on the way.
  ASSERT_TRUE(
      waitUntil([&] { return !model->isLoading() && window->content()->list()->count() == 1; }));
  EXPECT_EQ(listedTexts(), std::vector<std::string>{"Please send the quarterly report"});
  EXPECT_EQ(model->searchText(), "quarterly");
}

}  // namespace
}  // namespace quorvane
