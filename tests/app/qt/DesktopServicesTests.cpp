/*
 * Checks two desktop services: the model folder that the settings environment reports, and
 * revealing a folder through a file manager on the D-Bus session bus. A fake file manager,
 * registered on a separate bus connection, records the folder URIs of each ShowFolders call and
 * replies. The test can then wait for the call and compare the URI it received.
 */
#include "app/qt/DesktopServices.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QUrl>

#include "tests/app/qt/ViewTesting.h"

namespace quorvane {
namespace {

using testing::waitUntil;

// A file manager on the private session bus that remembers what it was asked to show.
class FakeFileManager final : public QDBusVirtualObject {
 public:
  // The URIs of every ShowFolders call, in arrival order.
  QStringList shownFolders;

  QString introspect(const QString&) const override { return {}; }
  // Returning false leaves other members unhandled. Sending the reply completes the caller's
  // method call.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() != "ShowFolders") return false;
    // value(0) yields an empty list when the call has no arguments.
    shownFolders += message.arguments().value(0).toStringList();
    connection.send(message.createReply());
    return true;
  }
};

TEST(DesktopServicesTest, TheSettingsShowWhereTheSpeechModelIsKept) {
  const auto paths = platform::AppPaths::underRoot("/home/someone");
  const auto environment =
      liveSettingsBridgeEnvironment(std::make_shared<platform::QtMainExecutor>(), {}, paths);
  // The model folder sits under the data folder at models/openai/whisper-base.
  EXPECT_EQ(environment.modelFolder, paths.dataFolder() / "models" / "openai" / "whisper-base");
}

TEST(DesktopServicesTest, RevealReachesTheFileManagerWithTheFoldersUri) {
  // Without a session bus there is nothing to register on.
  if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
  // Its own connection, as another process would have.
  QDBusConnection service =
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, "quorvane-fake-file-manager");
  FakeFileManager fileManager;
  // The object is registered before the well-known name, so calls arriving for the name find it.
  ASSERT_TRUE(service.registerVirtualObject("/org/freedesktop/FileManager1", &fileManager));
  ASSERT_TRUE(service.registerService("org.freedesktop.FileManager1"))
      << service.lastError().message().toStdString();

  platform::testing::TemporaryFolder folder;
  // The space makes the expected URI depend on QUrl::fromLocalFile's encoding, which the fake must
  // receive in the same form.
  const auto recordings = folder / "recordings with space";
  std::filesystem::create_directory(recordings);
  revealFolderInFileManager(recordings);
  // The call reaches the fake asynchronously through the bus, so the test polls.
  EXPECT_TRUE(waitUntil([&] { return !fileManager.shownFolders.isEmpty(); }));
  EXPECT_EQ(
      fileManager.shownFolders,
      QStringList{QUrl::fromLocalFile(QString::fromStdString(recordings.string())).toString()});

  // Releases the name and object and closes the named connection, so later tests can register them
  // again.
  service.unregisterService("org.freedesktop.FileManager1");
  service.unregisterObject("/org/freedesktop/FileManager1");
  QDBusConnection::disconnectFromBus("quorvane-fake-file-manager");
}

}  // namespace
}  // namespace quorvane
