// Kept apart from the test's Qt and gtest headers, which Xlib's macros break.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace quorvane::testing {
namespace {

std::optional<unsigned long> processOf(Display* x, Window window) {
  const Atom pid = XInternAtom(x, "_NET_WM_PID", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x, window, pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<unsigned long> value;
  if (format == 32 && count == 1) value = *reinterpret_cast<unsigned long*>(data);
  XFree(data);
  return value;
}

// The window's title as Qt sets it (UTF-8, in _NET_WM_NAME).
std::string titleOf(Display* x, Window window) {
  const Atom name = XInternAtom(x, "_NET_WM_NAME", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x, window, name, 0, 1024, False, AnyPropertyType, &type, &format, &count,
                         &after, &data) != Success ||
      data == nullptr) {
    return {};
  }
  std::string title(reinterpret_cast<const char*>(data), format == 8 ? count : 0);
  XFree(data);
  return title;
}

// The first viewable window below `parent` of process `pid` named `title`.
std::optional<Window> find(Display* x, Window parent, pid_t pid, const std::string& title) {
  Window root = 0;
  Window up = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(x, parent, &root, &up, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    const Window child = children[i];
    XWindowAttributes attributes{};
    if (processOf(x, child) == static_cast<unsigned long>(pid) &&
        XGetWindowAttributes(x, child, &attributes) && attributes.map_state == IsViewable &&
        titleOf(x, child) == title) {
      found = child;
    }
    if (!found) found = find(x, child, pid, title);
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

// Whether process `pid` shows a window named `title` on `display`.
bool isWindowShown(const std::string& display, pid_t pid, const std::string& title) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  const bool shown = find(x, DefaultRootWindow(x), pid, title).has_value();
  XCloseDisplay(x);
  return shown;
}

// Asks that window to close, as its close button does; false when it is not shown.
bool closeWindow(const std::string& display, pid_t pid, const std::string& title) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  const auto window = find(x, DefaultRootWindow(x), pid, title);
  if (window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *window;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, *window, False, NoEventMask, &event);
    XSync(x, False);
  }
  XCloseDisplay(x);
  return window.has_value();
}

}  // namespace quorvane::testing
