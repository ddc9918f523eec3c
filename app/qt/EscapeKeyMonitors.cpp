#include "app/qt/EscapeKeyMonitors.h"

#include <optional>

#include <X11/keysym.h>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QObject>
#include <QPointer>

#include "modules/hotkey/linux/X11HotkeyEventTarget.h"

namespace quorvane {
namespace {

// Takes Escape key presses sent to any of this application's windows.
class LocalEscapeFilter final : public QObject {
 public:
  explicit LocalEscapeFilter(std::function<void()> handler) : handler_(std::move(handler)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      if (!static_cast<QKeyEvent*>(event)->isAutoRepeat()) handler_();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> handler_;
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
  auto global = events_->addKeyPressMonitor(XK_Escape, [handler] {
    if (QGuiApplication::focusWindow() == nullptr) handler();
  });
  if (!global) return nullptr;
  // Owned by the application, so a filter whose deletion is still pending at the end goes with it.
  auto* local = new LocalEscapeFilter(handler);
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
