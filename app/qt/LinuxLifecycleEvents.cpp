/*
 * Turns logind, screensaver and X11 display-sleep notifications into LifecycleEvent values for one
 * handler. start stores the handler, then subscribes on the system bus to sleep and to the session
 * found by sessionPath. It also subscribes on the session bus to the screensaver. Each slot maps
 * its signal to an event and passes it to send, which drops events while no handler is set.
 */
#include "app/qt/LinuxLifecycleEvents.h"

#include <unistd.h>

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>

#include "app/dictation/AppLogger.h"

namespace quorvane {
namespace {

const QString login1 = QStringLiteral("org.freedesktop.login1");
// Used as both the service name and the interface name for the screensaver signal.
const QString screenSaver = QStringLiteral("org.freedesktop.ScreenSaver");

// logind's object path for a session id: every byte outside [A-Za-z0-9] as _XX.
QString escapedSessionPath(const QByteArray& id) {
  QString path = QStringLiteral("/org/freedesktop/login1/session/");
  for (const char raw : id) {
    const auto c = static_cast<unsigned char>(raw);
    // For example, the id "c2" stays as it is and "a.b" becomes "a_2eb"; each escaped byte is
    // written as two lowercase hex digits.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      path += QChar(c);
    } else {
      path += QStringLiteral("_%1").arg(c, 2, 16, QChar('0'));
    }
  }
  return path;
}

}  // namespace

LinuxLifecycleEvents::LinuxLifecycleEvents(QDBusConnection system, QDBusConnection session)
    : system_(std::move(system)), session_(std::move(session)) {}

std::shared_ptr<LinuxLifecycleEvents> LinuxLifecycleEvents::forThisSession() {
  return std::make_shared<LinuxLifecycleEvents>(QDBusConnection::systemBus(),
                                                QDBusConnection::sessionBus());
}

QString LinuxLifecycleEvents::sessionPath() {
  QDBusMessage call = QDBusMessage::createMethodCall(
      login1, QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("GetSessionByPID"));
  call << static_cast<quint32>(getpid());
  // Blocks for at most 2000 ms while waiting for logind's answer.
  const QDBusReply<QDBusObjectPath> reply = system_.call(call, QDBus::Block, 2000);
  if (reply.isValid()) return reply.value().path();
  // Without a valid reply, the path is built from XDG_SESSION_ID. With neither, the empty path
  // makes start skip the session signals.
  const QByteArray id = qgetenv("XDG_SESSION_ID");
  if (!id.isEmpty()) return escapedSessionPath(id);
  return {};
}

void LinuxLifecycleEvents::start(std::function<void(LifecycleEvent)> handler) {
  // Stored before any connection is made, so a signal that arrives at once finds the handler.
  handler_ = std::move(handler);
  if (system_.isConnected()) {
    system_.connect(login1, QStringLiteral("/org/freedesktop/login1"),
                    QStringLiteral("org.freedesktop.login1.Manager"),
                    QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
    const QString path = sessionPath();
    if (!path.isEmpty()) {
      const QString interface = QStringLiteral("org.freedesktop.login1.Session");
      system_.connect(login1, path, interface, QStringLiteral("Lock"), this, SLOT(sessionLocked()));
      system_.connect(login1, path, interface, QStringLiteral("Unlock"), this,
                      SLOT(sessionUnlocked()));
      system_.connect(login1, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                      QStringLiteral("PropertiesChanged"), this,
                      SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList)));
    }
  } else {
    appLogger().notice("[app] the system bus is unavailable; sleep and session lock are not seen");
  }
  displaySleep_ = X11DisplaySleepWatcher::start({}, handler_);
  if (!displaySleep_) appLogger().notice("[app] the X server reports no display sleep");
  if (session_.isConnected()) {
    session_.connect(screenSaver, QStringLiteral("/org/freedesktop/ScreenSaver"), screenSaver,
                     QStringLiteral("ActiveChanged"), this, SLOT(screenSaverActiveChanged(bool)));
  }
}

void LinuxLifecycleEvents::send(LifecycleEvent event) {
  if (handler_) handler_(event);
}

void LinuxLifecycleEvents::prepareForSleep(bool start) {
  // logind sends true before the system sleeps and false after it resumes.
  send(start ? LifecycleEvent::willSleep : LifecycleEvent::didWake);
}

void LinuxLifecycleEvents::sessionLocked() {
  send(LifecycleEvent::screenLocked);
}

void LinuxLifecycleEvents::sessionUnlocked() {
  send(LifecycleEvent::screenUnlocked);
}

void LinuxLifecycleEvents::sessionPropertiesChanged(const QString& interface,
                                                    const QVariantMap& changed,
                                                    const QStringList&) {
  // Only the Session interface's Active property counts; a property listed only as invalidated,
  // with no value, sends nothing.
  if (interface != QStringLiteral("org.freedesktop.login1.Session")) return;
  const auto active = changed.find(QStringLiteral("Active"));
  if (active == changed.end()) return;
  send(active->toBool() ? LifecycleEvent::sessionDidBecomeActive
                        : LifecycleEvent::sessionDidResignActive);
}

void LinuxLifecycleEvents::screenSaverActiveChanged(bool active) {
  // An active screensaver is reported as a lock, so lock events can come both from the session's
  // Lock signal and from the screensaver.
  send(active ? LifecycleEvent::screenLocked : LifecycleEvent::screenUnlocked);
}

}  // namespace quorvane
