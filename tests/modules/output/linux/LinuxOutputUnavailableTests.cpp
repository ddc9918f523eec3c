// The live output layer where the desktop lacks a part: no X display and no session bus at all,
// or an X display whose session has no accessibility bus. Every operation answers its "unknown"
// or failure value and a delivery ends as a copy with its reason; nothing waits.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cstdlib>

#include "modules/output/linux/LinuxOutputOperatingSystem.h"
#include "modules/output/linux/testing/PrivateDesktop.h"
#include "tests/modules/output/linux/LiveOutputTestSupport.h"

using namespace std::chrono_literals;

namespace quorvane {
namespace {

// Set by main before any test runs. The accessibility-bus test asserts it, so a private server
// that failed to start shows up as a failure there instead of a skip.
bool desktopReady = false;

// An unset DISPLAY and an empty one both count as no display. The two tests split on this, so in
// any one process one of them runs and the other skips.
bool hasDisplay() {
  const char* display = std::getenv("DISPLAY");
  return display && *display;
}

TEST(WithoutDisplay, EveryOperationAnswersUnknownAndTheTranscriptIsCopied) {
  if (hasDisplay()) GTEST_SKIP() << "runs without an X display";
  auto os = std::make_shared<LinuxOutputOperatingSystem>();
  // With no display the wait still answers true. The checks below show that this answer says
  // nothing about trust.
  EXPECT_TRUE(os->waitForAccessibility(10s));
  // A target built by hand as an application fallback (the last argument is true), with no focus
  // element, for the queries that take a target.
  const TextOutputTarget fallback(1234, "org.example.Editor", "Editor", nullptr, std::nullopt, 1234,
                                  true);

  EXPECT_FALSE(os->captureTarget());
  EXPECT_FALSE(os->isAccessibilityTrusted());
  EXPECT_FALSE(os->isCurrentTarget(fallback));
  // With no display, security is answered as secure (true), so a field whose role cannot be read
  // is never treated as open to a paste.
  EXPECT_EQ(os->isSecure(fallback), std::optional<bool>(true));
  EXPECT_FALSE(os->hasHeldModifiers());
  EXPECT_FALSE(os->dispatchPaste());

  auto executor = std::make_shared<platform::QtMainExecutor>();
  // No paste interval is given here, unlike the live tests. With nothing focused, the delivery
  // ends before any paste.
  auto output = std::make_shared<TextOutput>(os, executor);
  const auto target = output->captureTarget();
  // The target captured without a display is empty, so the delivery ends as a copy with the
  // nothingFocused reason.
  EXPECT_EQ(
      deliverLive(executor, output, "hello", target),
      TextOutput::Result::copiedToClipboard(std::string(TextOutput::Reasons::nothingFocused)));
  // Under the offscreen platform, Qt reads back the text the delivery copied.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("hello"));
}

TEST(WithoutAccessibilityBus, TheApplicationIsFoundAndTheTranscriptIsCopied) {
  if (!hasDisplay()) GTEST_SKIP() << "needs an X display";
  // Only reached where a display exists, and there main has tried to start the private desktop;
  // its error was already printed if the start failed.
  ASSERT_TRUE(desktopReady);
  testing::TextFieldWindow window;
  ASSERT_TRUE(window.start(20s));
  auto os = std::make_shared<LinuxOutputOperatingSystem>();
  EXPECT_TRUE(os->waitForAccessibility(10s));
  std::optional<TextOutputTarget> captured;
  ASSERT_TRUE(testing::runEventsUntil(
      [&] {
        captured = os->captureTarget();
        return captured && captured->processIdentifier() == window.processIdentifier();
      },
      10s));
  // Only the application itself: its focused element cannot be read.
  EXPECT_TRUE(captured->applicationFallback());
  // The fallback names the application but carries no focus token, since no element could be read.
  EXPECT_FALSE(captured->focusToken());
  EXPECT_FALSE(os->isAccessibilityTrusted());
  // The fallback still counts as current, judged by the application alone.
  EXPECT_TRUE(os->isCurrentTarget(*captured));
  // Here security is unknown (nullopt), unlike the no-display case, which answers true.
  EXPECT_EQ(os->isSecure(*captured), std::nullopt);

  auto executor = std::make_shared<platform::QtMainExecutor>();
  auto output = std::make_shared<TextOutput>(os, executor);
  // The reason reported is notTrusted, from the missing accessibility bus.
  EXPECT_EQ(deliverLive(executor, output, "hello", output->captureTarget()),
            TextOutput::Result::copiedToClipboard(std::string(TextOutput::Reasons::notTrusted)));
  EXPECT_EQ(clipboardData("text/plain"), QByteArray("hello"));
  // "|" is both of the window's fields empty: the delivery typed nothing into the window.
  EXPECT_EQ(window.fields(10s), QStringLiteral("|"));
}

}  // namespace
}  // namespace quorvane

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Lives until main returns, so any server it starts lasts for the whole run.
  quorvane::testing::PrivateDesktop desktop;
  // The private server is started only where a display exists; without one, the no-display test
  // sees the environment as it was.
  if (quorvane::hasDisplay()) {
    quorvane::desktopReady = desktop.start();
    if (!quorvane::desktopReady) std::fprintf(stderr, "%s\n", desktop.error().c_str());
  }
  // Set before the QGuiApplication is built, because Qt picks its platform plugin then. The
  // offscreen plugin lets Qt start with no X server.
  setenv("QT_QPA_PLATFORM", quorvane::hasDisplay() ? "xcb" : "offscreen", 1);
  QGuiApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
