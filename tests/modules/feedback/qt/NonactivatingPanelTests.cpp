#include "modules/feedback/qt/NonactivatingPanel.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>

#include "modules/feedback/testing/RecordingFeedbackCollaborators.h"
#include "platform/foundation/Clock.h"
#include "tests/modules/feedback/qt/QtTestApplication.h"

namespace quorvane {
namespace {

class PanelFixture : public ::testing::Test {
 protected:
  void settle() { QCoreApplication::processEvents(); }

  QApplication& application = testing::qtTestApplication();
  std::shared_ptr<FeedbackViewModel> viewModel = std::make_shared<FeedbackViewModel>();
  std::shared_ptr<testing::SettableReducedMotion> systemReducedMotion =
      std::make_shared<testing::SettableReducedMotion>();
  std::unique_ptr<NonactivatingPanel> panel = std::make_unique<NonactivatingPanel>(
      viewModel, systemReducedMotion, std::make_shared<platform::SystemClock>());
};

TEST_F(PanelFixture, NeverTakesFocusFloatsAndLetsTheMouseThrough) {
  EXPECT_FALSE(NonactivatingPanel::canBecomeKey());
  EXPECT_FALSE(NonactivatingPanel::canBecomeMain());
  const auto flags = panel->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
  EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowTransparentForInput));
  EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(flags.testFlag(Qt::X11BypassWindowManagerHint));  // every desktop, beside full screen
  EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_TRUE(panel->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(panel->focusPolicy(), Qt::NoFocus);

  panel->orderFrontRegardless();
  settle();
  EXPECT_TRUE(panel->isVisible());
  panel->orderOut();
  EXPECT_FALSE(panel->isVisible());
}

TEST_F(PanelFixture, FrameOpacityAndScreen) {
  EXPECT_EQ(panel->frame(), (FeedbackRect{0, 0, 360, 76}));
  panel->setFrame({40, 50, 360, 100});
  EXPECT_EQ(panel->frame(), (FeedbackRect{40, 50, 360, 100}));
  panel->setFrameOrigin({70, 80});
  EXPECT_EQ(panel->frame(), (FeedbackRect{70, 80, 360, 100}));
  panel->setAlphaValue(0.25);
  EXPECT_NEAR(panel->alphaValue(), 0.25, 0.01);
  const auto screen = panel->screenVisibleFrame();
  ASSERT_TRUE(screen.has_value());
  EXPECT_GT(screen->width, 0);
}

TEST_F(PanelFixture, TimelineRunsOnlyWhileVisibleActiveAndMotionAllowed) {
  const struct {
    const char* text;
    bool visible;
    bool reduced;
    bool systemReduced;
    bool animates;
  } cases[] = {
      {"Listening", true, false, false, true},   {"Processing", true, false, false, true},
      {"Listening", false, false, false, false}, {"Listening", true, true, false, false},
      {"Listening", true, false, true, false},   {"Inserted", true, false, false, false},
      {"Failed", true, false, false, false},     {"Dictation", true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    systemReducedMotion->enabled = c.systemReduced;
    viewModel->presentation.set(FeedbackPresentation(c.text, std::nullopt, 0.3, c.text));
    viewModel->reducedMotion.set(c.reduced);
    viewModel->isVisible.set(c.visible);
    settle();
    EXPECT_EQ(panel->isAnimating(), c.animates);
  }
}

TEST_F(PanelFixture, TimelineDrawsAtMostThirtyFramesASecond) {
  EXPECT_GE(panel->timelineInterval() * 30, std::chrono::seconds(1));
}

TEST_F(PanelFixture, StillCardIsDrawnWithPhaseZeroAndReadAsOneElement) {
  auto presentation = FeedbackPresentation("Listening", "00:03", 0.4, "Listening");
  presentation.notice = "Hands-free unavailable";
  viewModel->presentation.set(presentation);
  settle();
  EXPECT_EQ(panel->accessibleName().toStdString(), "Listening. Hands-free unavailable");

  panel->setFrame({0, 0, 360, 100});
  const QImage image = panel->grab().toImage();
  EXPECT_EQ(panel->lastPhase(), 0);
  EXPECT_EQ(image.size(), QSize(360, 100));
  EXPECT_EQ(qAlpha(image.pixel(180, 50)), 255);
}

}  // namespace
}  // namespace quorvane
