/*
 * Talks to the X server over a connection of its own. It reads the active window's properties,
 * reads which keys are pressed, posts paste keystrokes through XTest, and counts clipboard owner
 * changes reported by XFixes. The constructor records which extensions exist and subscribes to
 * CLIPBOARD owner changes on the root window. takeForeignClipboardChanges() later drains the event
 * queue those notifications land in. Reads of other clients' windows run under an ErrorTrap, so a
 * vanished window yields missing values.
 */
#include "modules/output/linux/X11Session.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

#include <array>
#include <vector>

#include "modules/output/linux/OutputSystemDecisions.h"

namespace quorvane {

namespace {

// One property of `window` as raw bytes of `format`-bit items; nothing when absent or of another
// type.
struct Property {
  std::vector<unsigned char> bytes;
  unsigned long items = 0;
};

// The length argument counts 32-bit units, so at most 4096 bytes are read. Anything beyond that is
// dropped, because `remaining` is not followed up.
std::optional<Property> readProperty(Display* display, Window window, Atom property, Atom type,
                                     int format) {
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long items = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, window, property, 0, 1024, False, type,
                                        &actualType, &actualFormat, &items, &remaining, &data);
  // A type or format mismatch still frees what Xlib returned, since data can be allocated even
  // when the type differs.
  if (status != Success || actualType != type || actualFormat != format || data == nullptr) {
    if (data) XFree(data);
    return std::nullopt;
  }
  // Xlib hands back 32-bit items as longs, so each takes sizeof(long) bytes: one 32-bit item is 8
  // bytes on a 64-bit platform. 8- and 16-bit items take format/8 bytes.
  const std::size_t itemSize = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
  Property result{std::vector<unsigned char>(data, data + items * itemSize), items};
  XFree(data);
  return result;
}

std::optional<unsigned long> cardinal(Display* display, Window window, const char* name,
                                      Atom type) {
  auto property = readProperty(display, window, XInternAtom(display, name, False), type, 32);
  if (!property || property->items < 1) return std::nullopt;
  // At least one item means at least sizeof(long) bytes, so reading the first long stays inside
  // the vector.
  return *reinterpret_cast<const unsigned long*>(property->bytes.data());
}

std::optional<std::string> utf8Text(Display* display, Window window, const char* name) {
  auto property = readProperty(display, window, XInternAtom(display, name, False),
                               XInternAtom(display, "UTF8_STRING", False), 8);
  // An empty string property counts as absent, the same as a missing one.
  if (!property || property->bytes.empty()) return std::nullopt;
  return std::string(property->bytes.begin(), property->bytes.end());
}

// Errors from windows that vanish between two requests are expected, and Xlib's default handler
// would end the process. While a trap stands, errors of our connection are dropped; those of
// other connections go on to the handler installed before. Main thread only, never nested.
class ErrorTrap {
 public:
  // Syncing first delivers errors of earlier requests to the handler already in place, so only
  // requests made while the trap stands are dropped.
  explicit ErrorTrap(Display* display) : display_(display) {
    XSync(display_, False);
    trapped_ = display_;
    previous_ = XSetErrorHandler(&ErrorTrap::handle);
  }
  // Syncing before restoring makes the errors of trapped requests arrive while this trap's handler
  // is still installed. The static members allow only one trap at a time.
  ~ErrorTrap() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
    trapped_ = nullptr;
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

 private:
  static int handle(Display* display, XErrorEvent* error) {
    if (display == trapped_) return 0;
    return previous_ ? previous_(display, error) : 0;
  }
  static inline Display* trapped_ = nullptr;
  static inline XErrorHandler previous_ = nullptr;
  Display* display_;
};

}  // namespace

X11Session::X11Session() {
  display_ = XOpenDisplay(nullptr);
  if (!display_) return;
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  // Without XTest, dispatchPaste() answers false. Without XFixes, no owner changes are ever
  // counted.
  hasXTest_ = XTestQueryExtension(display_, &event, &error, &major, &minor) == True;
  hasXFixes_ = XFixesQueryExtension(display_, &xfixesEventBase_, &error) == True;
  if (hasXFixes_) {
    // Only CLIPBOARD is watched, not PRIMARY. The sync puts the subscription in force before the
    // first query.
    XFixesSelectSelectionInput(display_, DefaultRootWindow(display_),
                               XInternAtom(display_, "CLIPBOARD", False),
                               XFixesSetSelectionOwnerNotifyMask);
    XSync(display_, False);
  }
}

X11Session::~X11Session() {
  if (display_) XCloseDisplay(display_);
}

std::optional<X11Session::ActiveWindow> X11Session::activeWindow() {
  if (!display_) return std::nullopt;
  const ErrorTrap trap(display_);
  const auto window =
      cardinal(display_, DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!window || *window == None) return std::nullopt;

  ActiveWindow active;
  active.window = *window;
  // _NET_WM_PID is read as an unsigned long. Zero and values above the int32 maximum are ignored,
  // so the cast never wraps to a negative identifier.
  if (auto pid = cardinal(display_, *window, "_NET_WM_PID", XA_CARDINAL);
      pid && *pid > 0 && *pid <= 0x7fffffff) {
    active.processIdentifier = static_cast<std::int32_t>(*pid);
  }
  // XGetClassHint allocates both strings. The class part is copied into a std::string before both
  // are freed, and the instance name is discarded.
  XClassHint hint{};
  if (XGetClassHint(display_, *window, &hint)) {
    if (hint.res_class) active.applicationClass = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  // The GTK application id is tried first, and the KDE desktop file only when it is absent.
  active.desktopEntry = utf8Text(display_, *window, "_GTK_APPLICATION_ID");
  if (!active.desktopEntry) {
    active.desktopEntry = utf8Text(display_, *window, "_KDE_NET_WM_DESKTOP_FILE");
  }
  return active;
}

namespace {

// The key codes held down now that count as modifiers.
std::vector<KeyCode> heldModifierKeys(Display* display) {
  // XQueryKeymap fills a 256-bit map with bit code%8 of byte code/8. For example, keycode 50 is
  // bit 2 of byte 6. The scan starts at 8 because X keycodes run from 8 to 255.
  std::array<char, 32> keys{};
  XQueryKeymap(display, keys.data());
  std::vector<KeyCode> held;
  for (int code = 8; code < 256; ++code) {
    if (!(keys[static_cast<std::size_t>(code / 8)] & (1 << (code % 8)))) continue;
    const auto keycode = static_cast<KeyCode>(code);
    // Only the first keysym of group 0 is checked, i.e. the key's unshifted meaning.
    if (isHeldModifierKeysym(XkbKeycodeToKeysym(display, keycode, 0, 0))) held.push_back(keycode);
  }
  return held;
}

}  // namespace

bool X11Session::hasHeldModifiers() {
  return display_ && !heldModifierKeys(display_).empty();
}

bool X11Session::dispatchPaste(PasteKeys keys) {
  if (!display_ || !hasXTest_) return false;
  std::vector<KeySym> modifiers;
  KeySym key = XK_v;
  switch (keys) {
    case PasteKeys::controlV:
      modifiers = {XK_Control_L};
      break;
    case PasteKeys::controlShiftV:
      modifiers = {XK_Control_L, XK_Shift_L};
      break;
    case PasteKeys::shiftInsert:
      modifiers = {XK_Shift_L};
      key = XK_Insert;
      break;
  }
  std::vector<KeyCode> pressed;
  for (KeySym modifier : modifiers) {
    const KeyCode code = XKeysymToKeycode(display_, modifier);
    // A keysym with no keycode in the current keymap stops the paste before any event is posted,
    // so no modifier is left half-pressed.
    if (code == 0) return false;
    pressed.push_back(code);
  }
  const KeyCode keyCode = XKeysymToKeycode(display_, key);
  if (keyCode == 0) return false;

  // Held modifiers are released before the chord and pressed again after it, while the chord's own
  // modifiers are released in reverse order. With Alt held and Control+V wanted, the order is Alt
  // up, Control down, V down, V up, Control up, Alt down.
  const auto held = heldModifierKeys(display_);
  for (KeyCode code : held) XTestFakeKeyEvent(display_, code, False, CurrentTime);
  for (KeyCode code : pressed) XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XTestFakeKeyEvent(display_, keyCode, True, CurrentTime);
  XTestFakeKeyEvent(display_, keyCode, False, CurrentTime);
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) {
    XTestFakeKeyEvent(display_, *it, False, CurrentTime);
  }
  for (KeyCode code : held) XTestFakeKeyEvent(display_, code, True, CurrentTime);
  // The sync makes every fake key event reach the server before this returns.
  XSync(display_, False);
  return true;
}

std::int64_t X11Session::takeForeignClipboardChanges(
    const std::function<bool(unsigned long)>& isOwnWindow) {
  if (!display_ || !hasXFixes_) return 0;
  // The round trip makes every XFixes notification the server has generated so far sit in the
  // local queue before it is drained.
  XSync(display_, False);
  std::int64_t changes = 0;
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    // Every other event on this connection is consumed and discarded.
    if (event.type != xfixesEventBase_ + XFixesSelectionNotify) continue;
    const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    if (!isOwnWindow(notify.owner)) ++changes;
  }
  return changes;
}

}  // namespace quorvane
