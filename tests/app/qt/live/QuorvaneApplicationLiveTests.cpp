// The assembled application in this process, on the private X server and PulseAudio source.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTimer>

#include "app/qt/QuorvaneApplication.h"
#include "app/qt/TrayMenu.h"
#include "modules/recorder/linux/testing/PrivatePulseServer.h"
#include "platform/foundation/testing/TemporaryFolder.h"
#include "tests/app/qt/ViewTesting.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the first top-level action whose text equals title exactly, or null; actions inside
// submenus are not searched.
QAction* action(QMenu& menu, const QString& title) {
  for (QAction* candidate : menu.actions()) {
    if (candidate->text() == title) return candidate;
  }
  return nullptr;
}

// Quitting from the tray menu during a hands-free recording must stop the recording, leave the
// session idle and leave no .wav file anywhere under the temporary root.
TEST(QuorvaneApplicationLive, QuitFromTheMenuWhileRecordingLeavesNoRecording) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  platform::testing::TemporaryFolder root;
  QuorvaneApplication::Options options;
  options.paths = platform::AppPaths::underRoot(root.path());
  // The personalization stores find their files through the environment.
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  QuorvaneApplication app(std::move(options));
  // terminate runs while the event loop is quitting, which is where the recording has to be ended.
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&app] { app.terminate(); });
  app.launch();
  AppDelegate& delegate = app.delegate();
  // A permission other than granted means there is no usable audio source, so the test cannot
  // record.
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
  // Queued with a zero delay so the trigger runs inside the loop that exec starts; exec returning
  // 0 is part of the check.
  QTimer::singleShot(0, quit, &QAction::trigger);
  EXPECT_EQ(QApplication::exec(), 0);

  EXPECT_FALSE(delegate.recorder()->isRecording());
  EXPECT_FALSE(delegate.session()->isBusy());
  std::vector<fs::path> left;
  // The search covers every folder under the root, not just one recordings folder.
  if (fs::exists(root.path())) {
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
      if (entry.path().extension() == ".wav") left.push_back(entry.path());
    }
  }
  EXPECT_TRUE(left.empty());
}

// Points PULSE_SERVER at `address` while it lives.
class PulseServerOverride {
 public:
  // Keeps any earlier value, then points the variable at the private server until the object is
  // destroyed.
  explicit PulseServerOverride(const std::string& address) {
    if (const char* value = std::getenv("PULSE_SERVER")) saved_ = value;
    setenv("PULSE_SERVER", address.c_str(), 1);
  }
  // Restores the earlier value, or removes the variable if there was none before.
  ~PulseServerOverride() {
    if (saved_) {
      setenv("PULSE_SERVER", saved_->c_str(), 1);
    } else {
      unsetenv("PULSE_SERVER");
    }
  }
  // Copying is deleted so the old value is restored only once.
  PulseServerOverride(const PulseServerOverride&) = delete;
  PulseServerOverride& operator=(const PulseServerOverride&) = delete;

 private:
  std::optional<std::string> saved_;
};

// No sound server when the application starts, one that comes later, and one that crashes and
// is started again: push-to-talk comes back by itself each time, with no menu opened.
TEST(QuorvaneApplicationLive, PushToTalkComesBackWhenTheSoundServerStartsLateOrRestarts) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  if (!testing::PrivatePulseServer::available()) GTEST_SKIP() << "no pulseaudio";
  testing::PrivatePulseServer server;
  platform::testing::TemporaryFolder root;
  QuorvaneApplication::Options options;
  options.paths = platform::AppPaths::underRoot(root.path());
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  // Set before the application exists, so it looks for sound at the private server's address. That
  // server has not been started yet, which is the late-start case.
  const PulseServerOverride pulse(server.address());
  {
    // The scope destroys the application before the override and the server, which were declared
    // earlier.
    QuorvaneApplication app(std::move(options));
    app.launch();
    AppDelegate& delegate = app.delegate();
    // Push-to-talk counts as registered while the delegate holds a token for it.
    const auto registered = [&] { return delegate.pushToTalkToken().has_value(); };
    const auto needsMicrophone = [&] {
      return delegate.menu().statusTitle == "Quorvane (needs Microphone)";
    };
    // With no server running, the status title asks for the microphone and no push-to-talk is
    // registered.
    ASSERT_TRUE(testing::waitUntil(needsMicrophone)) << delegate.menu().statusTitle;
    ASSERT_FALSE(registered());

    std::string error;
    // start fills error when it fails.
    ASSERT_TRUE(server.start(error)) << error;
    EXPECT_TRUE(testing::waitUntil(registered, 5s)) << delegate.menu().statusTitle;

    // SIGKILL stands for a crash, so the server gets no chance to shut down cleanly.
    server.stop(SIGKILL);
    ASSERT_TRUE(testing::waitUntil(needsMicrophone, 5s)) << delegate.menu().statusTitle;
    ASSERT_FALSE(registered());
    // The second start checks that push-to-talk recovers after a restart as well as after a late
    // start.
    ASSERT_TRUE(server.start(error)) << error;
    EXPECT_TRUE(testing::waitUntil(registered, 5s)) << delegate.menu().statusTitle;
  }
}

}  // namespace
}  // namespace quorvane
