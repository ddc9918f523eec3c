#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <initializer_list>

namespace quorvane::testing {

// Another program's window on the test's display (a GTK dialog, a terminal), in a process of its
// own: started, found by its process among the window manager's clients, activated as a user's
// click would, and ended. Its standard output is collected.
class ForeignApplication {
 public:
  ForeignApplication(QString program, QStringList arguments);
  ~ForeignApplication();
  ForeignApplication(const ForeignApplication&) = delete;
  ForeignApplication& operator=(const ForeignApplication&) = delete;

  // Starts the program and waits until the window manager lists a window of its process.
  bool start(std::chrono::milliseconds limit);
  std::int32_t processIdentifier() const { return static_cast<std::int32_t>(process_.processId()); }
  // Asks the window manager to activate the program's window and waits until it is active.
  bool activate(std::chrono::milliseconds limit);
  // Waits until the program has ended on its own; false when it still runs at the limit.
  bool waitForExit(std::chrono::milliseconds limit);
  QByteArray standardOutput();

 private:
  QString program_;
  QStringList arguments_;
  QProcess process_;
  QByteArray output_;
};

// The process of the window the window manager reports active; 0 when none.
std::int32_t activeWindowProcess();
// A window of `processIdentifier` among the window manager's clients; 0 when none.
unsigned long clientWindowOf(std::int32_t processIdentifier);
// Asks the window manager to activate `window`, as a pager would.
bool requestActivation(unsigned long window);
// Types one key with its keysym name ("Return", "v"), with the named modifiers held ("Control_L",
// "Shift_L"), on the display of DISPLAY.
bool typeKey(const char* keysym, std::initializer_list<const char*> modifiers = {});

}  // namespace quorvane::testing
