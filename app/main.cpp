// The entry point: one Quorvane per session, the tray application on Qt's event loop, and a
// clean end on SIGTERM or SIGINT as from the menu's "Quit".
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "app/dictation/AppLogger.h"
#include "app/qt/QuorvaneApplication.h"
#include "app/qt/SingleInstanceGuard.h"

namespace {

int signalPipe[2] = {-1, -1};

void forwardSignal(int) {
  const char byte = 1;
  // Nothing else is safe here; a full pipe means a quit is already on its way.
  [[maybe_unused]] const auto written = write(signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT quit the event loop through a pipe it watches.
std::unique_ptr<QSocketNotifier> quitOnTerminationSignals() {
  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  struct sigaction action {};
  action.sa_handler = forwardSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  auto notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, [] {
    char bytes[16];
    while (read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    QCoreApplication::quit();
  });
  return notifier;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quorvane"));
  QApplication::setDesktopFileName(QStringLiteral("quorvane"));
  QApplication::setQuitOnLastWindowClosed(false);

  std::unique_ptr<quorvane::QuorvaneApplication> app;
  quorvane::SingleInstanceGuard guard([&app] {
    if (app) app->anotherStartAnswered();
  });
  switch (guard.claim()) {
    case quorvane::SingleInstanceGuard::Outcome::alreadyRunning:
      std::fputs("Quorvane is already running.\n", stdout);
      return 0;
    case quorvane::SingleInstanceGuard::Outcome::unavailable:
      quorvane::appLogger().notice(
          "[app] the session bus is unavailable; not checking for another running Quorvane");
      break;
    case quorvane::SingleInstanceGuard::Outcome::first:
      break;
  }

  const auto signals = quitOnTerminationSignals();
  app = std::make_unique<quorvane::QuorvaneApplication>(quorvane::QuorvaneApplication::Options{});
  QObject::connect(&application, &QCoreApplication::aboutToQuit, [&app] { app->terminate(); });
  QTimer::singleShot(0, [&app] { app->launch(); });
  const int status = QApplication::exec();
  app.reset();
  return status;
}
