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

}  // namespace quorvane::testing
