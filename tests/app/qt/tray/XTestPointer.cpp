// Kept apart from the test's Qt and gtest headers, which Xlib's macros break.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quorvane::testing {

// Moves the pointer to (x, y) on the display of DISPLAY as a user's mouse would; false without a
// display or XTest.
bool movePointerTo(int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  int event = 0, error = 0, major = 0, minor = 0;
  const bool sent = XTestQueryExtension(display, &event, &error, &major, &minor) &&
                    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return sent;
}

}  // namespace quorvane::testing
