// The tray icon in an XEmbed tray (trayer) on an X server of the test's own: the pointer coming
// over the icon captures the field that has the keyboard focus, before any click.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QHelpEvent>
#include <QProcess>
#include <QSystemTrayIcon>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include "app/qt/QuorvaneApplication.h"
#include "app/qt/TrayMenu.h"
#include "app/settings/SettingsBridge.h"
#include "app/shell/AppDelegate.h"
#include "modules/output/linux/testing/PrivateDesktop.h"
#include "modules/output/linux/testing/TextFieldWindow.h"
#include "platform/foundation/testing/TemporaryFolder.h"

using namespace std::chrono_literals;

namespace quorvane {
namespace testing {
bool movePointerTo(int x, int y);
}  // namespace testing
namespace {

bool desktopReady = false;

// trayer, the XEmbed tray host, on the test's own server.
class Tray {
 public:
  ~Tray() {
    process_.kill();
    process_.waitForFinished(5000);
  }
  bool start() {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top")});
    return process_.waitForStarted(10000) &&
           testing::runEventsUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10s);
  }

 private:
  QProcess process_;
};

class TrayHoverLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktopReady) GTEST_SKIP() << "no private X server";
    ASSERT_TRUE(tray.start()) << "trayer is needed (scripts/install-deps)";
    QuorvaneApplication::Options options;
    options.paths = platform::AppPaths::underRoot(root.path());
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    // No model hub can be reached: the model load fails at once, and is over before the end.
    for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"})
      setenv(proxy, "http://127.0.0.1:9", 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    unsetenv("HF_ENDPOINT");
    app = std::make_unique<QuorvaneApplication>(std::move(options));
    app->launch();
    if (app->delegate().recorder()->microphonePermission() != MicrophonePermissionStatus::granted) {
      GTEST_SKIP() << "no PulseAudio source";
    }
    icon = app->tray().findChild<QSystemTrayIcon*>();
    ASSERT_NE(icon, nullptr);
    ASSERT_TRUE(testing::runEventsUntil([&] { return !icon->geometry().isEmpty(); }, 10s))
        << "the tray did not embed the icon";
    // The window starts once the registry has our event registrations: Qt's bridge reads the
    // registered events when it starts and only then listens for new ones, so a registration
    // made while it starts may never reach it, and the window would send no focus events.
    const auto& settings = app->delegate().settings();
    ASSERT_TRUE(testing::runEventsUntil(
        [&] {
          settings->refresh();
          return settings->runtime().accessibilityStatus.get().kind ==
                 SettingsRuntimeModel::ServiceStatus::Case::ready;
        },
        20s))
        << "the accessibility bus did not take the application's event registrations";
    ASSERT_TRUE(window.start(20s));
    window.send(QStringLiteral("set hello world"));
    window.send(QStringLiteral("select 6 5"));
  }

  void TearDown() override {
    if (!app) return;
    EXPECT_TRUE(testing::runEventsUntil(
        [&] {
          return app->delegate().transcriber()->state().stateCase() ==
                 TranscriberState::Case::failed;
        },
        30s));
  }

  // The target held for a command from the menu, if one is.
  std::optional<TextOutput::Target> held() {
    const auto& capture = app->delegate().preparation()->menuTarget();
    return capture ? capture->target : std::nullopt;
  }
  bool heldInWindow(const std::function<bool(const TextOutput::Target&)>& field) {
    const auto target = held();
    return target && target->processIdentifier() == window.processIdentifier() &&
           !target->applicationFallback() && field(*target);
  }

  static std::string describe(const std::optional<TextOutput::Target>& target) {
    if (!target) return "nothing held";
    std::string text = "pid " + std::to_string(target->processIdentifier().value_or(-1)) +
                       (target->applicationFallback() ? " fallback" : "") +
                       (target->historyMetadata().isHistoryEligible ? " eligible" : "");
    if (const auto& range = target->selectedRange()) {
      text += " range " + std::to_string(range->location) + "," + std::to_string(range->length);
    }
    return text;
  }

  platform::testing::TemporaryFolder root;
  Tray tray;
  testing::TextFieldWindow window;
  std::unique_ptr<QuorvaneApplication> app;
  QSystemTrayIcon* icon = nullptr;
};

TEST_F(TrayHoverLiveTest, ThePointerOverTheIconCapturesTheFocusedField) {
  const auto plainField = [](const TextOutput::Target& target) {
    return target.selectedRange() == SelectedTextRange{6, 5} &&
           target.historyMetadata().isHistoryEligible;
  };
  ASSERT_FALSE(app->delegate().preparation()->menuTarget());
  // The application has read the field's focus from the accessibility bus.
  auto& preparation = *app->delegate().preparation();
  ASSERT_TRUE(testing::runEventsUntil(
      [&] {
        app->delegate().statusButtonHovered();
        return heldInWindow(plainField);
      },
      20s))
      << describe(held());
  // The pointer comes over the icon from outside, with nothing held: the capture comes with its
  // arrival, well before Qt's tool tip (700 ms) could show.
  const QPoint over = icon->geometry().center();
  ASSERT_TRUE(testing::movePointerTo(over.x(), over.y() + 200));
  ASSERT_TRUE(
      testing::runEventsUntil([&] { return !icon->geometry().contains(QCursor::pos()); }, 5s));
  preparation.discardMenuTarget();
  ASSERT_TRUE(testing::movePointerTo(over.x(), over.y()));
  EXPECT_TRUE(testing::runEventsUntil([&] { return heldInWindow(plainField); }, 300ms))
      << "300 ms after the pointer came over the icon: " << describe(held());

  // The tool tip the icon gets while the pointer rests on it captures afresh: the password field
  // now has the focus.
  window.send(QStringLiteral("focus password"));
  ASSERT_TRUE(window.waitForLine(QStringLiteral("focus password"), 10s));
  const auto passwordField = [](const TextOutput::Target& target) {
    return !target.historyMetadata().isHistoryEligible &&
           target.selectedRange() != std::optional(SelectedTextRange{6, 5});
  };
  EXPECT_TRUE(testing::runEventsUntil(
      [&] {
        QHelpEvent toolTip(QEvent::ToolTip, QPoint(), over);
        QCoreApplication::sendEvent(icon, &toolTip);
        return heldInWindow(passwordField);
      },
      10s))
      << describe(held());
}

}  // namespace
}  // namespace quorvane

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // CTest lists the tests with a deadline of a few seconds: listing starts no server.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  // A server of its own: the tray selection, the pointer and the focus are not shared with
  // tests running at the same time.
  quorvane::testing::PrivateDesktop desktop;
  quorvane::desktopReady = desktop.startWhereADisplayIs();
  setenv("QT_QPA_PLATFORM", quorvane::desktopReady ? "xcb" : "offscreen", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
