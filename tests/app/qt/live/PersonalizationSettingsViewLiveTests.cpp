#include <cctype>
#include <string>

#include <gtest/gtest.h>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "app/qt/PersonalizationEditorSheet.h"
#include "app/qt/PersonalizationSectionWidget.h"
#include "tests/app/qt/ViewTesting.h"

namespace quorvane {
namespace {

using testing::waitUntil;
using PersonalizationSettingsViewLiveTest = testing::DictionaryViewFixture;

// Types on the private X server as a user would: another client's XTest events reach the
// focused window through the window manager.
class XTestKeyboard {
 public:
  XTestKeyboard() : display_(XOpenDisplay(nullptr)) {}
  ~XTestKeyboard() {
    if (display_) XCloseDisplay(display_);
  }
  bool usable() const {
    int event = 0, error = 0, major = 0, minor = 0;
    return display_ && XTestQueryExtension(display_, &event, &error, &major, &minor);
  }
  void click(QPoint global) {
    XTestFakeMotionEvent(display_, -1, global.x(), global.y(), CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XFlush(display_);
  }
  void type(const std::string& ascii) {
    for (char c : ascii) key(XStringToKeysym(std::string(1, c).c_str()), std::isupper(c) != 0);
  }
  void key(KeySym keysym, bool shifted = false) {
    const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    if (shifted) XTestFakeKeyEvent(display_, shift, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(display_, shift, False, CurrentTime);
    XFlush(display_);
  }

 private:
  Display* display_;
};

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
