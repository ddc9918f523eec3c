/*
 * runEventsUntil polls a condition while turning the Qt event loop in slices of at most 20 ms.
 * TextFieldWindow runs the QV_TEXT_FIELD_WINDOW program with Qt forced onto xcb and accessibility
 * on, and writes commands as lines to its standard input. readReports splits the program's
 * standard output into lines_, but only while events are processed, so every wait goes through
 * runEventsUntil.
 */
#include "modules/output/linux/testing/TextFieldWindow.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QProcessEnvironment>
#include <QTimer>
#include <algorithm>

namespace quorvane::testing {

bool runEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QDeadlineTimer deadline(limit);
  // The condition is checked before the deadline, so one already true answers true even with a
  // zero limit.
  while (!done()) {
    if (deadline.hasExpired()) return false;
    // One turn of the loop: it returns on the next event or after a short while, so that
    // conditions that no event announces (the state of another process) are looked at again.
    QEventLoop loop;
    // The last slice is shortened to what is left: with 7 ms remaining, the timer fires after 7
    // ms.
    QTimer::singleShot(std::min<qint64>(20, deadline.remainingTime()), &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

TextFieldWindow::TextFieldWindow() {
  auto environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
  environment.insert(QStringLiteral("QT_ACCESSIBILITY"), QStringLiteral("1"));
  process_.setProcessEnvironment(environment);
  // Errors go to this process's standard error; standard output is kept for the reports.
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { readReports(); });
}

TextFieldWindow::~TextFieldWindow() {
  if (process_.state() == QProcess::NotRunning) return;
  // Closes the program's input, waits up to 5 s for it to end, and kills it after that.
  process_.closeWriteChannel();
  if (!process_.waitForFinished(5000)) {
    process_.kill();
    process_.waitForFinished(5000);
  }
}

bool TextFieldWindow::start(std::chrono::milliseconds limit, int labels) {
  QStringList arguments;
  if (labels > 0) arguments << QStringLiteral("--labels") << QString::number(labels);
  process_.start(QStringLiteral(QV_TEXT_FIELD_WINDOW), arguments);
  // Searches from report 0, so a "focus plain" line received before this wait still counts.
  return waitForLine(QStringLiteral("focus plain"), limit);
}

void TextFieldWindow::send(const QString& command) {
  process_.write((command + QLatin1Char('\n')).toUtf8());
}

bool TextFieldWindow::waitForLine(const QString& line, std::chrono::milliseconds limit,
                                  std::size_t from) {
  return runEventsUntil(
      [&] {
        // With `from` past the last report the loop finds nothing, and the wait runs until a newer
        // line arrives or the limit passes.
        for (auto index = static_cast<qsizetype>(from); index < lines_.size(); ++index) {
          if (lines_[index] == line) return true;
        }
        return false;
      },
      limit);
}

std::optional<QString> TextFieldWindow::fields(std::chrono::milliseconds limit) {
  // The mark is taken before sending, so an answer from an earlier "fields" command is not reused.
  const auto from = static_cast<qsizetype>(mark());
  send(QStringLiteral("fields"));
  std::optional<QString> answer;
  runEventsUntil(
      [&] {
        for (auto index = from; index < lines_.size(); ++index) {
          if (lines_[index].startsWith(QStringLiteral("fields "))) {
            // Strips the 7 characters of "fields ": "fields abc|xyz" becomes "abc|xyz". The answer
            // stays empty when none arrives in time.
            answer = lines_[index].mid(7);
            return true;
          }
        }
        return false;
      },
      limit);
  return answer;
}

void TextFieldWindow::readReports() {
  partial_.append(process_.readAllStandardOutput());
  // A trailing piece without a newline stays in partial_ until the rest arrives: "focus pl"
  // followed by "ain\n" makes one line, "focus plain".
  for (auto end = partial_.indexOf('\n'); end >= 0; end = partial_.indexOf('\n')) {
    lines_.append(QString::fromUtf8(partial_.left(end)));
    partial_.remove(0, end + 1);
  }
}

}  // namespace quorvane::testing
