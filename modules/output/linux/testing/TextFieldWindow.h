#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

namespace quorvane::testing {

// Turns the Qt event loop until `done` holds (true) or `limit` has passed (false).
bool runEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// The text-field window program (a line edit and a password field) in a process of its own,
// with its widgets exposed on the accessibility bus. Commands and reports are lines; see the
// program for the list.
class TextFieldWindow {
 public:
  TextFieldWindow();
  ~TextFieldWindow();
  TextFieldWindow(const TextFieldWindow&) = delete;
  TextFieldWindow& operator=(const TextFieldWindow&) = delete;

  // Starts the window and waits until its line edit has the focus. `labels` more elements
  // (labels) fill the window below the fields.
  bool start(std::chrono::milliseconds limit, int labels = 0);
  std::int32_t processIdentifier() const { return static_cast<std::int32_t>(process_.processId()); }

  void send(const QString& command);
  // The number of report lines so far, to wait for lines that come after it.
  std::size_t mark() const { return static_cast<std::size_t>(lines_.size()); }
  // Waits for the report `line` at or after report number `from`.
  bool waitForLine(const QString& line, std::chrono::milliseconds limit, std::size_t from = 0);
  // Sends "fields" and answers the two fields' texts as "<plain>|<password>".
  std::optional<QString> fields(std::chrono::milliseconds limit);

 private:
  void readReports();

  QProcess process_;
  QByteArray partial_;
  QStringList lines_;
};

}  // namespace quorvane::testing
