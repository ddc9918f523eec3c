// The assembled application in this process, on the private X server and PulseAudio source.
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTimer>

#include "app/qt/QuorvaneApplication.h"
#include "app/qt/TrayMenu.h"
#include "platform/foundation/testing/TemporaryFolder.h"
#include "tests/app/qt/ViewTesting.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

QAction* action(QMenu& menu, const QString& title) {
  for (QAction* candidate : menu.actions()) {
    if (candidate->text() == title) return candidate;
  }
  return nullptr;
}

TEST(QuorvaneApplicationLive, QuitFromTheMenuWhileRecordingLeavesNoRecording) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  platform::testing::TemporaryFolder root;
  QuorvaneApplication::Options options;
  options.paths = platform::AppPaths::underRoot(root.path());
  // The personalization stores find their files through the environment.
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  QuorvaneApplication app(std::move(options));
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&app] { app.terminate(); });
  app.launch();
  AppDelegate& delegate = app.delegate();
  if (delegate.recorder()->microphonePermission() != MicrophonePermissionStatus::granted) {
    GTEST_SKIP() << "no PulseAudio source";
  }

  delegate.toggleHandsFreeFromMenu();
  ASSERT_TRUE(testing::waitUntil([&] { return delegate.recorder()->isRecording(); }))
      << delegate.menu().outputTitle;
  // Some audio has been captured before the quit.
  ASSERT_TRUE(
      testing::waitUntil([&] { return delegate.settings()->runtime().inputLevel.get() > 0; }));

  QAction* quit = action(app.tray().menu(), QStringLiteral("Quit"));
  ASSERT_NE(quit, nullptr);
  QTimer::singleShot(0, quit, &QAction::trigger);
  EXPECT_EQ(QApplication::exec(), 0);

  EXPECT_FALSE(delegate.recorder()->isRecording());
  EXPECT_FALSE(delegate.session()->isBusy());
  std::vector<fs::path> left;
  if (fs::exists(root.path())) {
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
      if (entry.path().extension() == ".wav") left.push_back(entry.path());
    }
  }
  EXPECT_TRUE(left.empty());
}

}  // namespace
}  // namespace quorvane
