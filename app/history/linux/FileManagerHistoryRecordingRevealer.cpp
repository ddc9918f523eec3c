/*
 * Reveals a recording by asking a file manager on the session bus to show it. It falls back to
 * opening the parent folder directly when the bus is not connected, or later from the completion
 * handler when the call returns an error. openFolder() is the shared fallback; it logs and calls
 * the caller's unavailable callback only when opening the folder also fails. The pending-call
 * watcher deletes itself once the reply arrives.
 */
#include "app/history/linux/FileManagerHistoryRecordingRevealer.h"

#include <memory>
#include <utility>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

#include "app/history/HistoryLogger.h"

namespace quorvane {

namespace {

void openFolder(const FileManagerHistoryRecordingRevealer::OpenFolder& open, const QUrl& folder,
                const std::function<void()>& unavailable) {
  if (!open(folder)) {
    historyLogger().error("The recordings folder could not be opened: " +
                          folder.toLocalFile().toStdString());
    if (unavailable) unavailable();
  }
}

}  // namespace

FileManagerHistoryRecordingRevealer::FileManagerHistoryRecordingRevealer(std::string service,
                                                                         OpenFolder openFolder)
    : service_(std::move(service)),
      openFolder_(openFolder ? std::move(openFolder) : OpenFolder([](const QUrl& folder) {
        return QDesktopServices::openUrl(folder);
      })) {}

void FileManagerHistoryRecordingRevealer::reveal(const std::filesystem::path& file,
                                                 std::function<void()> unavailable) {
  // The file's URL goes to ShowItems, and its folder's URL to the fallback: /home/u/rec/a.wav
  // gives the folder /home/u/rec.
  const QUrl item = QUrl::fromLocalFile(QString::fromStdString(file.string()));
  const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string()));
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    openFolder(openFolder_, folder, unavailable);
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromStdString(service_),
                                                     "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", "ShowItems");
  // One fully encoded URI in the list, then an empty string as the call's second argument.
  call << QStringList{item.toString(QUrl::FullyEncoded)} << QString();
  // The file manager may take its time to start: never wait for it on the main thread.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
  // The watcher is the connection's context, so the handler is dropped together with it.
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [open = openFolder_, folder,
                    unavailable = std::move(unavailable)](QDBusPendingCallWatcher* finished) {
                     if (finished->isError()) {
                       historyLogger().notice("No file manager showed the recording (" +
                                              finished->error().message().toStdString() +
                                              "); opening its folder.");
                       openFolder(open, folder, unavailable);
                     }
                     // Deferred deletion on both success and error, because the watcher is still
                     // emitting this signal.
                     finished->deleteLater();
                   });
}

}  // namespace quorvane
