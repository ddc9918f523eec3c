#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "modules/output/linux/OutputSystemDecisions.h"

using Display = struct _XDisplay;

namespace quorvane {

// The output's own connection to the X server: the active window and its application, the keys
// held down, the synthesised paste and the clipboard owner changes. Main thread only. Every
// operation answers its "unknown" value when there is no display.
class X11Session {
 public:
  // The window the window manager reports active (_NET_ACTIVE_WINDOW) and its application.
  struct ActiveWindow {
    unsigned long window = 0;
    std::optional<std::int32_t> processIdentifier;  // _NET_WM_PID
    std::optional<std::string> applicationClass;    // WM_CLASS, class part
    std::optional<std::string> desktopEntry;        // the toolkit's desktop file or app id
  };

  // Opens the display named by DISPLAY; without one the session stays unavailable.
  X11Session();
  ~X11Session();
  X11Session(const X11Session&) = delete;
  X11Session& operator=(const X11Session&) = delete;

  bool isAvailable() const { return display_ != nullptr; }

  std::optional<ActiveWindow> activeWindow();
  // Whether Shift, Control, Alt, Super, Hyper or AltGr is held down now.
  bool hasHeldModifiers();
  // The paste keys through XTest: modifiers still held are released first and pressed again
  // after, so the target sees exactly those keys. False when nothing could be posted.
  bool dispatchPaste(PasteKeys keys);

  // Clipboard owner changes made by others since the last call, read after a round trip so that
  // every change the server has made so far is in. `isOwnWindow` tells our own writes apart.
  std::int64_t takeForeignClipboardChanges(const std::function<bool(unsigned long)>& isOwnWindow);

 private:
  Display* display_ = nullptr;
  bool hasXTest_ = false;
  bool hasXFixes_ = false;
  int xfixesEventBase_ = 0;
};

}  // namespace quorvane
