#include "app/qt/EscapeKeyMonitors.h"

#include <optional>

#include <X11/keysym.h>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QObject>
#include <QPointer>

#include "modules/hotkey/linux/X11HotkeyEventTarget.h"

namespace quorvane {
namespace {

// An open menu of ours (the tray menu) holds the keyboard: its Escape closes that menu only.
bool ourMenuIsOpen() {
  return QApplication::activePopupWidget() != nullptr;
}

// One press of Escape while our menu is open reaches both watches, on two connections to the X
// server and in either order: the menu's key event here, the raw event in the global watch. The
// balance pairs them, so the global watch passes over exactly the presses the menu took even
// when the menu has closed by the time the raw event is read.
struct MenuEscapes {
  int balance = 0;
};

// Takes Escape key presses sent to any of this application's windows, except to an open menu.
class LocalEscapeFilter final : public QObject {
 public:
  LocalEscapeFilter(std::function<void()> handler, std::shared_ptr<MenuEscapes> menuEscapes)
      : handler_(std::move(handler)), menuEscapes_(std::move(menuEscapes)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      const auto* key = static_cast<QKeyEvent*>(event);
      const bool repeated = key->isAutoRepeat();
      if (ourMenuIsOpen()) {
        // The press passes here once for the menu's window and once for the menu itself.
        if (!repeated && key->timestamp() != lastMenuPress_) {
          lastMenuPress_ = key->timestamp();
          ++menuEscapes_->balance;
        }
        return QObject::eventFilter(watched, event);
      }
      if (!repeated) handler_();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> handler_;
  std::shared_ptr<MenuEscapes> menuEscapes_;
  quint64 lastMenuPress_ = 0;
};

// What a token holds: the global monitor first, the local one second.
struct Monitors {
  std::weak_ptr<X11HotkeyEventTarget> events;
  std::optional<std::uint64_t> global;
  QPointer<LocalEscapeFilter> local;
};

}  // namespace

EscapeKeyMonitors::EscapeKeyMonitors(std::shared_ptr<X11HotkeyEventTarget> events)
    : events_(std::move(events)) {}

EscapeMonitorToken EscapeKeyMonitors::install(std::function<void()> handler) {
  if (!events_) return nullptr;
  auto menuEscapes = std::make_shared<MenuEscapes>();
  auto global = events_->addKeyPressMonitor(XK_Escape, [handler, menuEscapes] {
    if (menuEscapes->balance > 0 || ourMenuIsOpen()) {
      --menuEscapes->balance;
      return;
    }
    if (QGuiApplication::focusWindow() == nullptr) handler();
  });
  if (!global) return nullptr;
  // Owned by the application, so a filter whose deletion is still pending at the end goes with it.
  auto* local = new LocalEscapeFilter(handler, menuEscapes);
  local->setParent(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(local);
  return std::make_shared<Monitors>(Monitors{events_, global, local});
}

void EscapeKeyMonitors::remove(EscapeMonitorToken token) {
  auto* monitors = static_cast<Monitors*>(token.get());
  if (monitors == nullptr) return;
  if (auto events = monitors->events.lock(); events && monitors->global) {
    events->removeKeyPressMonitor(*monitors->global);
    monitors->global.reset();
  }
  if (monitors->local) {
    QCoreApplication::instance()->removeEventFilter(monitors->local);
    // The handler may be running inside the filter right now.
    monitors->local->deleteLater();
    monitors->local = nullptr;
  }
}

InstallEscapeMonitor EscapeKeyMonitors::installCallback() {
  return [events = events_](std::function<void()> handler) {
    return EscapeKeyMonitors(events).install(std::move(handler));
  };
}

RemoveEscapeMonitor EscapeKeyMonitors::removeCallback() {
  return [events = events_](EscapeMonitorToken token) {
    EscapeKeyMonitors(events).remove(std::move(token));
  };
}

}  // namespace quorvane
