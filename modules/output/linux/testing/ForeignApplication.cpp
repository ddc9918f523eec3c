/*
 * Runs another program under QProcess and drives its window through the X helpers. start waits
 * until clientWindowOf finds a window for the process, and activate sends the activation request,
 * then polls activeWindowProcess. The program's output is appended to output_ only while a Qt
 * event loop turns, which runEventsUntil provides.
 */
#include "modules/output/linux/testing/ForeignApplication.h"

#include "modules/output/linux/testing/TextFieldWindow.h"

namespace quorvane::testing {

ForeignApplication::ForeignApplication(QString program, QStringList arguments)
    : program_(std::move(program)), arguments_(std::move(arguments)) {
  process_.setProcessChannelMode(QProcess::SeparateChannels);
  process_.setStandardErrorFile(QProcess::nullDevice());
  QObject::connect(&process_, &QProcess::readyReadStandardOutput,
                   [this] { output_.append(process_.readAllStandardOutput()); });
}

ForeignApplication::~ForeignApplication() {
  // Ends a running program with terminate, then kill if it has not finished within 5 s; each wait
  // is bounded.
  if (process_.state() == QProcess::NotRunning) return;
  process_.terminate();
  if (!process_.waitForFinished(5000)) {
    process_.kill();
    process_.waitForFinished(5000);
  }
}

bool ForeignApplication::start(std::chrono::milliseconds limit) {
  process_.start(program_, arguments_);
  // waitForStarted and the window search each get the whole `limit`, so start can take up to twice
  // that.
  if (!process_.waitForStarted(static_cast<int>(limit.count()))) return false;
  return runEventsUntil([&] { return clientWindowOf(processIdentifier()) != 0; }, limit);
}

bool ForeignApplication::activate(std::chrono::milliseconds limit) {
  const unsigned long window = clientWindowOf(processIdentifier());
  if (window == 0 || !requestActivation(window)) return false;
  return runEventsUntil([&] { return activeWindowProcess() == processIdentifier(); }, limit);
}

bool ForeignApplication::waitForExit(std::chrono::milliseconds limit) {
  return runEventsUntil([&] { return process_.state() == QProcess::NotRunning; }, limit);
}

QByteArray ForeignApplication::standardOutput() {
  // Bytes that arrived since the last turn of the event loop are read here directly, so the result
  // holds everything written so far.
  output_.append(process_.readAllStandardOutput());
  return output_;
}

}  // namespace quorvane::testing
