// Kept apart from Qt's headers, which Xlib's macros break.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace quorvane::testing {

namespace {

// One connection for a call; closed on every way out.
class Connection {
 public:
  // Opens the display named by DISPLAY; a null result makes get() return null, which each caller
  // checks before using the connection.
  Connection() : display_(XOpenDisplay(nullptr)) {}
  ~Connection() {
    if (display_) XCloseDisplay(display_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Display* get() const { return display_; }

 private:
  Display* display_;
};

// Reads a 32-bit property of `window` as a list, for example a window list or a process number. It
// reads up to 4096 items and ignores anything left beyond them. It answers empty when the read
// fails, when the property is missing, or when its type or format differs from `type`.
std::vector<unsigned long> longs(Display* display, Window window, const char* name, Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 4096, False, type,
                         &actualType, &format, &items, &remaining, &data) == Success &&
      actualType == type && format == 32 && data) {
    // Xlib hands format-32 properties back as an array of C longs, so the items are copied out as
    // unsigned long, one per item.
    const auto* begin = reinterpret_cast<const unsigned long*>(data);
    values.assign(begin, begin + items);
  }
  if (data) XFree(data);
  return values;
}

// While installed, this handler swallows X errors such as BadWindow for a window that closed
// between being listed and being read. Without it, Xlib's default handler would end the test
// process.
int ignoreErrors(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

std::int32_t activeWindowProcess() {
  Connection x;
  if (!x.get()) return 0;
  // The previous handler is kept so it can be restored once this call's requests have been
  // answered.
  auto previous = XSetErrorHandler(&ignoreErrors);
  std::int32_t process = 0;
  const auto active = longs(x.get(), DefaultRootWindow(x.get()), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  // A missing property and a property holding None both mean that no window is active; either way
  // the answer is 0.
  if (!active.empty() && active[0] != None) {
    const auto pid = longs(x.get(), active[0], "_NET_WM_PID", XA_CARDINAL);
    if (!pid.empty()) process = static_cast<std::int32_t>(pid[0]);
  }
  // Waits for every reply and error of this call, so that errors reach ignoreErrors before the
  // previous handler comes back.
  XSync(x.get(), False);
  XSetErrorHandler(previous);
  return process;
}

unsigned long clientWindowOf(std::int32_t processIdentifier) {
  Connection x;
  // QProcess reports 0 before a process starts; that value, and any negative one, is answered with
  // 0 without searching.
  if (!x.get() || processIdentifier <= 0) return 0;
  auto previous = XSetErrorHandler(&ignoreErrors);
  unsigned long found = 0;
  // Answers the first client whose _NET_WM_PID matches, in the window manager's list order.
  for (unsigned long window :
       longs(x.get(), DefaultRootWindow(x.get()), "_NET_CLIENT_LIST", XA_WINDOW)) {
    const auto pid = longs(x.get(), window, "_NET_WM_PID", XA_CARDINAL);
    if (!pid.empty() && pid[0] == static_cast<unsigned long>(processIdentifier)) {
      found = window;
      break;
    }
  }
  XSync(x.get(), False);
  XSetErrorHandler(previous);
  return found;
}

bool requestActivation(unsigned long window) {
  Connection x;
  if (!x.get()) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x.get(), "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // a pager's request, which window managers follow
  event.xclient.data.l[1] = CurrentTime;
  // An activation request goes to the root window with the substructure masks so that the window
  // manager receives it. A nonzero status only means the event was sent, not that the window
  // became active; callers must poll activeWindowProcess to know.
  const Status sent = XSendEvent(x.get(), DefaultRootWindow(x.get()), False,
                                 SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(x.get(), False);
  return sent != 0;
}

bool typeKey(const char* keysym, std::initializer_list<const char*> modifiers) {
  Connection x;
  if (!x.get()) return false;
  std::vector<KeyCode> held;
  // Every keycode is resolved before any key is pressed, so an unknown name fails without leaving
  // a modifier held down.
  for (const char* name : modifiers) {
    const KeyCode code = XKeysymToKeycode(x.get(), XStringToKeysym(name));
    if (code == 0) return false;
    held.push_back(code);
  }
  const KeyCode key = XKeysymToKeycode(x.get(), XStringToKeysym(keysym));
  if (key == 0) return false;
  // Presses the modifiers in order, taps the key, then releases the modifiers in reverse. For
  // typeKey("v", {"Control_L"}) that is Control down, v down, v up, Control up.
  for (KeyCode code : held) XTestFakeKeyEvent(x.get(), code, True, CurrentTime);
  XTestFakeKeyEvent(x.get(), key, True, CurrentTime);
  XTestFakeKeyEvent(x.get(), key, False, CurrentTime);
  for (auto it = held.rbegin(); it != held.rend(); ++it)
    XTestFakeKeyEvent(x.get(), *it, False, CurrentTime);
  // Makes sure the server has processed the fake events before the connection closes.
  XSync(x.get(), False);
  return true;
}

}  // namespace quorvane::testing
