#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace quorvane::testing {

// A session bus of the test's own, with its own accessibility bus (started by D-Bus activation),
// so that a test may switch the accessibility bus's IsEnabled without touching the tests that
// run at the same time on the shared session bus. Starting it points DBUS_SESSION_BUS_ADDRESS at
// it for this process and the processes it starts afterwards.
class PrivateSessionBus {
 public:
  PrivateSessionBus() = default;
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool start();
  // Sets org.a11y.Status IsEnabled, as a desktop's accessibility switch does.
  bool setAccessibilityEnabled(bool enabled);

 private:
  // The accessibility bus launcher keeps its socket in the runtime folder: one of its own.
  QTemporaryDir runtime_;
  QProcess daemon_;
  QString address_;
};

}  // namespace quorvane::testing
