/*
 * Connects the settings bridge to the Linux desktop. locateRunningProgram() gathers argv[0], the
 * working folder, PATH and /proc/self/exe, and lets the autostart login item choose the program
 * file, accepting only executable regular files. revealFolderInFileManager() asks the FileManager1
 * service on the session bus without blocking. It falls back to QDesktopServices when there is no
 * bus or the call returns an error. openDesktopSettings() starts the first installed settings
 * program for a pane, or reveals the autostart folder. liveSettingsBridgeEnvironment() wires all
 * of these into the bridge's Environment.
 */
#include "app/qt/DesktopServices.h"

#include <cstdlib>
#include <system_error>

#include <unistd.h>
#include <utility>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

#include "app/dictation/AppLogger.h"
#include "app/dictation/XdgAutostartLoginItem.h"
#include "app/qt/SettingsWindow.h"
#include "engine/dazivizi/core/PublicCheckpoints.h"
#include "modules/recorder/Recorder.h"
#include "modules/transcriber/DaziviziTranscriber.h"

namespace quorvane {

namespace {

// Starts the first of the programs that is installed; false when none is.
bool startFirstInstalled(const std::vector<std::pair<QString, QStringList>>& programs) {
  // Tried in list order; a program that is found but fails to start falls through to the next.
  for (const auto& [program, arguments] : programs) {
    const QString path = QStandardPaths::findExecutable(program);
    if (!path.isEmpty() && QProcess::startDetached(path, arguments)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::filesystem::path> locateRunningProgram() {
  // As the program was started: argv[0], in the working folder of the start (never changed).
  const QStringList arguments = QCoreApplication::arguments();
  // An empty argument list yields an empty name, which is left for locateProgram to handle.
  const std::string startedAs =
      arguments.isEmpty() ? std::string() : arguments.front().toStdString();
  std::error_code error;
  // On failure the path is empty; error is then overwritten by read_symlink, so only that read
  // decides runningImage.
  const std::filesystem::path workingFolder = std::filesystem::current_path(error);
  const char* searchPath = std::getenv("PATH");
  std::optional<std::filesystem::path> runningImage;
  const auto image = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) runningImage = image;
  return XdgAutostartLoginItem::locateProgram(
      startedAs, workingFolder, searchPath != nullptr ? searchPath : "", runningImage,
      [](const std::filesystem::path& file) {
        std::error_code failure;
        const auto status = std::filesystem::status(file, failure);
        using std::filesystem::perms;
        // A failed status call and anything that is not a regular file are rejected; any one exec
        // bit is enough, so mode 0744 passes through owner_exec and 0644 fails.
        return !failure && std::filesystem::is_regular_file(status) &&
               (status.permissions() &
                (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
      });
}

void revealFolderInFileManager(const std::filesystem::path& folder,
                               std::chrono::milliseconds timeout,
                               std::function<void()> unavailable) {
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(folder.string()));
  // Captured by value, so url and unavailable stay alive inside the watcher's callback after this
  // call returns.
  auto openDirectly = [url, unavailable] {
    if (!QDesktopServices::openUrl(url)) {
      appLogger().error("[app] the folder could not be opened: " + url.toString().toStdString());
      if (unavailable) unavailable();
    }
  };
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Without a session bus the folder is opened directly and at once.
  if (!bus.isConnected()) return openDirectly();
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                                     "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", "ShowFolders");
  // ShowFolders takes the folder as a one-item URI list and an empty startup-notification id.
  call << QStringList{url.toString()} << QString();
  // Asked without blocking the main loop; a bus without a file manager answers with an error.
  auto* watcher =
      new QDBusPendingCallWatcher(bus.asyncCall(call, static_cast<int>(timeout.count())));
  // The watcher is the connection's context object, so the connection ends with it; deleteLater
  // defers the deletion until control returns to the event loop, so reading the watcher below is
  // still valid.
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [watcher, openDirectly](QDBusPendingCallWatcher*) {
                     watcher->deleteLater();
                     // On success the file manager shows the folder and nothing more is done.
                     if (!watcher->isError()) return;
                     appLogger().info("[app] no file manager on the session bus: " +
                                      watcher->error().message().toStdString());
                     openDirectly();
                   });
}

void openDesktopSettings(SettingsBridge::SystemSettingsPane pane,
                         const std::filesystem::path& autostartFolder,
                         std::function<void()> unavailable) {
  using Pane = SettingsBridge::SystemSettingsPane;
  bool opened = false;
  switch (pane) {
    case Pane::inputMonitoring:
      // Returns before the check below, so unavailable never runs for this pane; the check below
      // also excludes it.
      return;
    case Pane::microphone:
      // Tried in order: the GNOME sound panel, pavucontrol with its tab argument, then
      // pavucontrol-qt.
      opened = startFirstInstalled({{"gnome-control-center", {"sound"}},
                                    {"pavucontrol", {"--tab=4"}},
                                    {"pavucontrol-qt", {}}});
      break;
    case Pane::accessibility:
      opened = startFirstInstalled({{"gnome-control-center", {"universal-access"}}});
      break;
    case Pane::loginItems: {
      std::error_code error;
      // Created first so that an account without the folder can still have it shown; errors here
      // are ignored and settled by is_directory.
      std::filesystem::create_directories(autostartFolder, error);
      if (std::filesystem::is_directory(autostartFolder, error)) {
        revealFolderInFileManager(autostartFolder, std::chrono::seconds(2), unavailable);
        // Counts as opened once the reveal is requested; if the reveal fails later, it runs
        // unavailable itself.
        opened = true;
      }
      break;
    }
  }
  if (!opened) {
    appLogger().info("[app] this desktop has no settings to open for that");
    if (pane != Pane::inputMonitoring && unavailable) unavailable();
  }
}

SettingsBridge::Environment liveSettingsBridgeEnvironment(
    std::shared_ptr<platform::MainExecutor> main, platform::TaskEnvironment tasks,
    const platform::AppPaths& paths) {
  // One login item is shared by the three login callbacks, so status, register and unregister act
  // on the same entry.
  auto loginItem =
      std::make_shared<XdgAutostartLoginItem>(paths.autostartFolder(), locateRunningProgram);
  const std::filesystem::path autostartFolder = paths.autostartFolder();
  SettingsBridge::Environment environment;
  environment.main = std::move(main);
  environment.tasks = std::move(tasks);
  environment.recordingsDirectory = Recorder::defaultRecordingsDirectory(paths);
  // The transcriber keeps the model hub's downloads in the data folder.
  environment.modelFolder = dazivizi::PublicCheckpoints::checkpointFolder(
      DaziviziTranscriber::defaultModelName(), paths.dataFolder());
  environment.canWriteInFolder = [](const std::filesystem::path& folder) {
    // Creating files in a folder needs both write and search permission on it; access() checks
    // them for the process's real user.
    return access(folder.c_str(), W_OK | X_OK) == 0;
  };
  environment.readLoginItemStatus = [loginItem] { return loginItem->status(); };
  environment.registerLoginItem = [loginItem] { loginItem->registerItem(); };
  environment.unregisterLoginItem = [loginItem] { loginItem->unregisterItem(); };
  environment.revealFolder = [](const std::filesystem::path& folder,
                                std::function<void()> unavailable) {
    revealFolderInFileManager(folder, std::chrono::seconds(2), std::move(unavailable));
  };
  // The autostart folder is copied into the lambda, so the callback does not depend on paths
  // staying alive.
  environment.openSystemSettings = [autostartFolder](SettingsBridge::SystemSettingsPane pane,
                                                     std::function<void()> unavailable) {
    openDesktopSettings(pane, autostartFolder, std::move(unavailable));
  };
  environment.makeWindow = makeSettingsWindow;
  return environment;
}

}  // namespace quorvane
