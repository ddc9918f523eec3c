/*
 * Starts test processes and talks to them through pipes. PrivateAccessibilityBus writes a bus
 * configuration into a temporary folder, runs dbus-daemon with it, reads back the address the
 * daemon prints and exports that address. AccessibilityPeer runs the peer program on that address
 * and collects its report lines from standard output. Both end their process when destroyed.
 */
#include "modules/output/linux/testing/AccessibilityBusPeers.h"

#include <QDeadlineTimer>
#include <QFile>
#include <cstdlib>

namespace quorvane::testing {

namespace {

// A daemon that activates nothing: an accessibility launcher or registry of the system must not
// start on it behind the test's back.
constexpr const char* kConfiguration = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// A terminate request gets up to five seconds before a kill, which gets five more.
void endProcess(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  process.terminate();
  if (!process.waitForFinished(5000)) {
    process.kill();
    process.waitForFinished(5000);
  }
}

}  // namespace

PrivateAccessibilityBus::~PrivateAccessibilityBus() {
  endProcess(daemon_);
}

bool PrivateAccessibilityBus::start() {
  if (!folder_.isValid()) return false;
  const QString configuration = folder_.filePath(QStringLiteral("bus.conf"));
  QFile file(configuration);
  if (!file.open(QIODevice::WriteOnly)) return false;
  // %1 becomes the temporary folder, so the bus socket lives inside it and goes away with it.
  file.write(QString::fromUtf8(kConfiguration).arg(folder_.path()).toUtf8());
  file.close();
  daemon_.setStandardErrorFile(QProcess::nullDevice());
  daemon_.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--config-file=") + configuration, QStringLiteral("--nofork"),
                 QStringLiteral("--print-address=1")});
  // --print-address=1 writes the address to standard output. Up to ten seconds are given for that
  // first line. A daemon that dies makes waitForReadyRead fail, and the empty address then answers
  // false.
  QDeadlineTimer deadline(10000);
  while (!daemon_.canReadLine() && !deadline.hasExpired()) {
    if (!daemon_.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) break;
  }
  address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  if (address_.isEmpty()) return false;
  const QByteArray address = address_.toUtf8();
  // Both variables are overwritten, so this process and every process started afterwards use the
  // private bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.constData(), 1);
  setenv("AT_SPI_BUS_ADDRESS", address.constData(), 1);
  return true;
}

AccessibilityPeer::AccessibilityPeer(const QString& address, QStringList options)
    : address_(address), options_(std::move(options)) {}

AccessibilityPeer::~AccessibilityPeer() {
  endProcess(process_);
}

bool AccessibilityPeer::start(std::chrono::milliseconds limit) {
  process_.setStandardErrorFile(QProcess::nullDevice());
  process_.start(QStringLiteral(QV_ACCESSIBILITY_PEER),
                 QStringList{QStringLiteral("--address"), address_} + options_);
  return waitForLines("ready", 1, limit);
}

void AccessibilityPeer::kill() {
  process_.kill();
  process_.waitForFinished(5000);
}

void AccessibilityPeer::send(const QByteArray& command) {
  process_.write(command + '\n');
  process_.waitForBytesWritten(1000);
}

void AccessibilityPeer::readReports() {
  partial_ += process_.readAllStandardOutput();
  // Bytes after the last newline wait in partial_ until the rest arrives. lines_ keeps every line
  // ever read, which is why counts run from the start.
  for (auto end = partial_.indexOf('\n'); end >= 0; end = partial_.indexOf('\n')) {
    lines_.append(partial_.left(end));
    partial_.remove(0, end + 1);
  }
}

int AccessibilityPeer::countOf(const QByteArray& line) {
  readReports();
  return static_cast<int>(lines_.count(line));
}

bool AccessibilityPeer::waitForLines(const QByteArray& line, int count,
                                     std::chrono::milliseconds limit) {
  QDeadlineTimer deadline(limit);
  while (countOf(line) < count) {
    if (deadline.hasExpired() || process_.state() == QProcess::NotRunning) return false;
    // The wait is cut to at most 100 ms so the deadline and the process's end are rechecked often.
    process_.waitForReadyRead(static_cast<int>(std::min<qint64>(deadline.remainingTime(), 100)));
  }
  return true;
}

}  // namespace quorvane::testing
