/*
 * Builds the real controller through its factory, with the manual executor and virtual clock
 * injected, so the test runs time itself and then inspects the live Qt panel. Showing the
 * listening state must bring up an opaque 360 by 76 panel that names its state for accessibility.
 * The inserted state must take the panel down within two seconds of virtual time. Announcements
 * must appear in the log.
 */
#include "modules/feedback/qt/LiveFeedbackOverlay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <QCoreApplication>

#include "modules/feedback/qt/NonactivatingPanel.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/ManualExecutor.h"
#include "tests/modules/feedback/qt/QtTestApplication.h"

namespace quorvane {
namespace {

using State = DictationFeedbackController::State;

class LiveOverlayFixture : public ::testing::Test {
 protected:
  void SetUp() override { testing::qtTestApplication(); }

  std::shared_ptr<platform::ManualExecutor> executor = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<platform::VirtualClock> clock =
      std::make_shared<platform::VirtualClock>(executor);
};

TEST_F(LiveOverlayFixture, ControllerDrivesTheRealPanelOnTheInjectedExecutor) {
  // Capture starts before the controller exists, so the first announcement is recorded.
  platform::ScopedLogCapture capture;
  auto controller =
      makeDictationFeedbackController(executor, FeedbackPosition::raised, false, false, clock);

  controller->show(State::listening(0));
  // Half a second of virtual time for the show and its fade-in to run on the injected executor.
  executor->advance(std::chrono::milliseconds(500));
  // Lets Qt apply the show and opacity changes that the executor's tasks requested.
  QCoreApplication::processEvents();
  // The controller's panel is taken to be the first top-level widget of the test application.
  auto* panel = qobject_cast<QWidget*>(QApplication::topLevelWidgets().value(0));
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_NEAR(panel->windowOpacity(), 1, 0.01);
  EXPECT_EQ(panel->size(), QSize(360, 76));
  EXPECT_EQ(panel->accessibleName().toStdString(), "Listening");

  controller->show(State::inserted());
  // Two virtual seconds after the inserted state, the panel must already be hidden.
  executor->advance(std::chrono::seconds(2));
  EXPECT_FALSE(panel->isVisible());

  // Without an announcement event in this Qt, announcements are logged.
  const auto messages = capture.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Accessibility announcement: Listening"),
            messages.end());
  // Hides at the end, so nothing stays up for later tests in the same application.
  controller->hide();
}

}  // namespace
}  // namespace quorvane
