/*
 * Runs dbus-daemon as a session bus with its own XDG_RUNTIME_DIR, a temporary folder, and
 * in-memory GSettings. It reads the address the daemon prints and exports it as
 * DBUS_SESSION_BUS_ADDRESS, then switches accessibility on with dbus-send; start must succeed
 * before setAccessibilityEnabled has an address to use.
 */
#include "modules/output/linux/testing/PrivateSessionBus.h"

#include <QProcessEnvironment>
#include <QStringList>
#include <chrono>
#include <cstdlib>

#include "modules/output/linux/testing/TextFieldWindow.h"

namespace quorvane::testing {

using namespace std::chrono_literals;

PrivateSessionBus::~PrivateSessionBus() {
  if (daemon_.state() == QProcess::NotRunning) return;
  daemon_.terminate();
  if (!daemon_.waitForFinished(5000)) {
    daemon_.kill();
    daemon_.waitForFinished(5000);
  }
}

bool PrivateSessionBus::start() {
  // Fails when the temporary runtime folder could not be made.
  if (!runtime_.isValid()) return false;
  auto environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path());
  // The launcher keeps IsEnabled in the desktop settings, which every session of the user shares
  // through dconf: this one keeps its own in memory.
  environment.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
  daemon_.setProcessEnvironment(environment);
  daemon_.setStandardErrorFile(QProcess::nullDevice());
  daemon_.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--session"), QStringLiteral("--nofork"),
                 QStringLiteral("--print-address=1")});
  // Each turn blocks at most 50 ms for output; canReadLine holds once the whole address line,
  // newline included, has arrived, and the whole wait is bounded by 10 s.
  if (!runEventsUntil(
          [&] {
            daemon_.waitForReadyRead(50);
            return daemon_.canReadLine();
          },
          10s)) {
    return false;
  }
  address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  if (address_.isEmpty()) return false;
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8().constData(), 1);
  // Clears any accessibility bus address inherited from the outer session, so that processes
  // started later are not pointed at it.
  unsetenv("AT_SPI_BUS_ADDRESS");
  return setAccessibilityEnabled(true);
}

bool PrivateSessionBus::setAccessibilityEnabled(bool enabled) {
  QProcess send;
  send.start(
      QStringLiteral("dbus-send"),
      {QStringLiteral("--bus=") + address_, QStringLiteral("--print-reply"),
       QStringLiteral("--dest=org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
       QStringLiteral("org.freedesktop.DBus.Properties.Set"),
       QStringLiteral("string:org.a11y.Status"), QStringLiteral("string:IsEnabled"),
       enabled ? QStringLiteral("variant:boolean:true") : QStringLiteral("variant:boolean:false")});
  // With --print-reply dbus-send waits for the answer, so an error reply shows as a nonzero exit;
  // success needs a normal exit with code 0 within 10 s.
  return send.waitForFinished(10000) && send.exitStatus() == QProcess::NormalExit &&
         send.exitCode() == 0;
}

}  // namespace quorvane::testing
