#pragma once

#include <functional>
#include <memory>

#include "app/dictation/EscapeMonitorCallbacks.h"

namespace quorvane {

class X11HotkeyEventTarget;

// The Escape watch of a hands-free dictation. Global: the hot-key layer's raw key events, which
// see Escape whichever application has the focus and never take it from that application.
// Local: an event filter on this application, which takes the key so that none of our own
// windows acts on it too. While one of our windows has the focus only the local watch answers,
// so one press calls the handler once. While one of our menus is open (the tray menu), Escape
// belongs to that menu: it closes the menu and neither watch answers.
class EscapeKeyMonitors final {
 public:
  explicit EscapeKeyMonitors(std::shared_ptr<X11HotkeyEventTarget> events);

  // Null when the global watch cannot be installed (no X display, no XInput 2).
  EscapeMonitorToken install(std::function<void()> handler);
  void remove(EscapeMonitorToken token);

  InstallEscapeMonitor installCallback();
  RemoveEscapeMonitor removeCallback();

 private:
  std::shared_ptr<X11HotkeyEventTarget> events_;
};

}  // namespace quorvane
