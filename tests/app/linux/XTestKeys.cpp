// Kept apart from the test's Qt and gtest headers, which Xlib's macros break.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quorvane::testing {

// Presses or releases the Right Control key on the display of DISPLAY; false without a display
// or XTest.
bool setRightControlHeld(bool held) {
  Display* x = XOpenDisplay(nullptr);
  if (!x) return false;
  const KeyCode code = XKeysymToKeycode(x, XK_Control_R);
  const bool sent = code != 0 && XTestFakeKeyEvent(x, code, held ? True : False, CurrentTime);
  XSync(x, False);
  XCloseDisplay(x);
  return sent;
}

// Owns the system tray selection of the display of DISPLAY for the rest of the process, as a
// panel's tray does, so that the application shows its tray icon and no window of its own that
// would take the focus; false without a display.
bool claimSystemTray() {
  static Display* x = XOpenDisplay(nullptr);
  if (!x) return false;
  const Window tray = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
  const Atom selection = XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False);
  XSetSelectionOwner(x, selection, tray, CurrentTime);
  XSync(x, False);
  return XGetSelectionOwner(x, selection) == tray;
}

}  // namespace quorvane::testing
