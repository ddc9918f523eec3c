/*
 * Fakes a user's mouse and keyboard through the XTest extension over one X connection, which is
 * opened on the default display at construction and closed at destruction. usable() tells whether
 * that connection and XTest are there, and the other methods assume both. type() names each
 * character as a keysym and passes it to key(). Every action ends with XFlush so the events leave
 * at once.
 */
#pragma once

#include <cctype>
#include <string>

#include <QPoint>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quorvane::testing {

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
    // Shift goes down before the key and up after it, so 'H' comes out as Shift held over the H
    // key.
    if (shifted) XTestFakeKeyEvent(display_, shift, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(display_, shift, False, CurrentTime);
    XFlush(display_);
  }

 private:
  Display* display_;
};

}  // namespace quorvane::testing
