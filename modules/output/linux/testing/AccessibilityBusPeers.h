#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <cstdint>

namespace quorvane::testing {

// A bus daemon of the test's own that serves as both its session bus and its accessibility bus,
// with no services to activate: what answers on it is what the test starts (AccessibilityPeer).
// Starting it points DBUS_SESSION_BUS_ADDRESS and AT_SPI_BUS_ADDRESS at it for this process and
// the processes it starts afterwards.
class PrivateAccessibilityBus {
 public:
  PrivateAccessibilityBus() = default;
  ~PrivateAccessibilityBus();
  PrivateAccessibilityBus(const PrivateAccessibilityBus&) = delete;
  PrivateAccessibilityBus& operator=(const PrivateAccessibilityBus&) = delete;

  bool start();
  const QString& address() const { return address_; }

 private:
  QTemporaryDir folder_;
  QProcess daemon_;
  QString address_;
};

// The accessibility-peer program (launcher, registry or application, by its options) in a
// process of its own on `address`; see the program for its options, commands and reports.
class AccessibilityPeer {
 public:
  AccessibilityPeer(const QString& address, QStringList options);
  ~AccessibilityPeer();
  AccessibilityPeer(const AccessibilityPeer&) = delete;
  AccessibilityPeer& operator=(const AccessibilityPeer&) = delete;

  // Starts the program and waits until it is on the bus with its names.
  bool start(std::chrono::milliseconds limit);
  // Ends it at once, as a crash would.
  void kill();
  std::int32_t processIdentifier() const { return static_cast<std::int32_t>(process_.processId()); }
  void send(const QByteArray& command);
  // Waits for `count` report lines equal to `line` in all, counting from the start.
  bool waitForLines(const QByteArray& line, int count, std::chrono::milliseconds limit);
  int countOf(const QByteArray& line);

 private:
  void readReports();

  QString address_;
  QStringList options_;
  QProcess process_;
  QList<QByteArray> lines_;
  QByteArray partial_;
};

}  // namespace quorvane::testing
