#pragma once

#include <functional>
#include <memory>

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include "app/dictation/LifecycleEvents.h"
#include "app/qt/X11DisplaySleep.h"

namespace quorvane {

// Sleep, the user session and the screen lock on a Linux desktop: logind's PrepareForSleep
// (sleep and wake), the session's Lock and Unlock and its Active property on the system bus,
// and the session bus's org.freedesktop.ScreenSaver ActiveChanged. Only signals sent by the
// owners of those well-known names are taken. A bus that cannot be reached is left out. Display
// sleep comes from the X server itself (X11DisplaySleepWatcher), on a thread of its own.
// Lives on the main thread.
class LinuxLifecycleEvents final : public QObject, public LifecycleEventSource {
  Q_OBJECT

 public:
  LinuxLifecycleEvents(QDBusConnection system, QDBusConnection session);
  // The buses of this login session.
  static std::shared_ptr<LinuxLifecycleEvents> forThisSession();

  void start(std::function<void(LifecycleEvent)> handler) override;

 private Q_SLOTS:
  void prepareForSleep(bool start);
  void sessionLocked();
  void sessionUnlocked();
  void sessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                const QStringList& invalidated);
  void screenSaverActiveChanged(bool active);

 private:
  void send(LifecycleEvent event);
  QString sessionPath();

  QDBusConnection system_;
  QDBusConnection session_;
  std::function<void(LifecycleEvent)> handler_;
  std::unique_ptr<X11DisplaySleepWatcher> displaySleep_;
};

}  // namespace quorvane
