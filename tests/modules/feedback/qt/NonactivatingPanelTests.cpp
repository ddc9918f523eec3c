/*
 * Tests the Qt NonactivatingPanel directly, with a manual executor, a virtual clock and a task
 * scheduler, so every frame and redraw happens only when the test moves time. It checks the window
 * flags that keep the panel unfocused, on top and click-through; frame and opacity handling; when
 * its timeline animates; its accessibility name; and how often it repaints. PaintRecorder watches
 * real paint events, grabbing the panel at each one to record the virtual time and whether the
 * card filled the window. settle runs due work without moving the clock, while advance moves the
 * clock and then serves Qt events.
 */
#include "modules/feedback/qt/NonactivatingPanel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include <QCoreApplication>
#include <QEvent>
#include <QImage>

#include "modules/feedback/FadeFeedbackPanelAnimator.h"
#include "modules/feedback/FeedbackOverlayContent.h"
#include "modules/feedback/NonactivatingPanelAdapter.h"
#include "modules/feedback/TaskFeedbackScheduler.h"
#include "modules/feedback/testing/RecordingFeedbackCollaborators.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/ManualExecutor.h"
#include "tests/modules/feedback/qt/QtTestApplication.h"

namespace quorvane {
namespace {

class PanelFixture : public ::testing::Test {
 protected:
  // Runs only work already due, then lets Qt act on what it requested.
  void settle() {
    executor->runUntilIdle();
    QCoreApplication::processEvents();
  }
  void advance(double seconds) {
    // Converts fractional seconds to the executor's duration type, so steps such as 1/240 second
    // can be taken.
    executor->advance(
        std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
    QCoreApplication::processEvents();
  }

  // Declared first, so the application exists before the panel member is constructed.
  QApplication& application = testing::qtTestApplication();
  std::shared_ptr<platform::ManualExecutor> executor = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<platform::VirtualClock> clock =
      std::make_shared<platform::VirtualClock>(executor);
  std::shared_ptr<FeedbackScheduling> scheduler =
      std::make_shared<TaskFeedbackScheduler>(executor, clock);
  std::shared_ptr<FeedbackViewModel> viewModel = std::make_shared<FeedbackViewModel>();
  std::shared_ptr<testing::SettableReducedMotion> systemReducedMotion =
      std::make_shared<testing::SettableReducedMotion>();
  std::shared_ptr<NonactivatingPanel> panel =
      std::make_shared<NonactivatingPanel>(viewModel, systemReducedMotion, scheduler, clock);
};

TEST_F(PanelFixture, NeverTakesFocusFloatsAndLetsTheMouseThrough) {
  // Both are static answers, holding for every panel.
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

  // The panel becomes visible only once queued work and Qt events have run, hence the settle.
  panel->orderFrontRegardless();
  settle();
  EXPECT_TRUE(panel->isVisible());
  panel->orderOut();
  EXPECT_FALSE(panel->isVisible());
}

TEST_F(PanelFixture, FrameOpacityAndScreen) {
  // A new panel starts at the origin with the 76-high card size.
  EXPECT_EQ(panel->frame(), (FeedbackRect{0, 0, 360, 76}));
  panel->setFrame({40, 50, 360, 100});
  EXPECT_EQ(panel->frame(), (FeedbackRect{40, 50, 360, 100}));
  panel->setFrameOrigin({70, 80});
  EXPECT_EQ(panel->frame(), (FeedbackRect{70, 80, 360, 100}));
  panel->setAlphaValue(0.25);
  // Compared with a tolerance, since the opacity Qt reports back need not equal 0.25 exactly.
  EXPECT_NEAR(panel->alphaValue(), 0.25, 0.01);
  // Even the offscreen platform reports a screen with a usable visible frame.
  const auto screen = panel->screenVisibleFrame();
  ASSERT_TRUE(screen.has_value());
  EXPECT_GT(screen->width, 0);
}

TEST_F(PanelFixture, TimelineRunsOnlyWhileVisibleActiveAndMotionAllowed) {
  // In the table, only the two rows that are visible, have motion allowed both in the model and
  // system-wide, and read Listening or Processing animate.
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
    // The same string serves as the card's text and its accessible label.
    viewModel->presentation.set(FeedbackPresentation(c.text, std::nullopt, 0.3, c.text));
    viewModel->reducedMotion.set(c.reduced);
    viewModel->isVisible.set(c.visible);
    // The model is read at the next frame.
    advance(FeedbackOverlayTimeline::frameInterval);
    EXPECT_EQ(panel->isAnimating(), c.animates);
  }
}

TEST_F(PanelFixture, StillCardIsDrawnWithPhaseZeroAndReadAsOneElement) {
  auto presentation = FeedbackPresentation("Listening", "00:03", 0.4, "Listening");
  presentation.notice = "Hands-free unavailable";
  viewModel->presentation.set(presentation);
  settle();
  // The accessible name joins the state text and the notice with a full stop, so the card is read
  // as one element.
  EXPECT_EQ(panel->accessibleName().toStdString(), "Listening. Hands-free unavailable");

  // Sized to the 100-high notice card, so the grab covers the whole card.
  panel->setFrame({0, 0, 360, 100});
  const QImage image = panel->grab().toImage();
  // Inserted, failed and other still states aside, a presentation on a panel that is not animating
  // is drawn at phase 0.
  EXPECT_EQ(panel->lastPhase(), 0);
  EXPECT_EQ(image.size(), QSize(360, 100));
  // The card's centre is fully opaque.
  EXPECT_EQ(qAlpha(image.pixel(180, 50)), 255);
}

// Records the real paints the panel receives: when each came on the virtual clock and whether the
// card drawn then filled the window exactly (its bottom border on the window's last row).
class PaintRecorder final : public QObject {
 public:
  // Holds the panel by reference, so the panel must outlive the recorder; the destructor removes
  // the filter.
  PaintRecorder(NonactivatingPanel& panel, std::shared_ptr<const platform::Clock> clock)
      : panel_(panel), clock_(std::move(clock)) {
    panel_.installEventFilter(this);
  }
  ~PaintRecorder() override { panel_.removeEventFilter(this); }

  struct Paint {
    double at;
    QSize window;
    bool cardFillsWindow;
  };
  std::vector<Paint> paints;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The grab below sends its own paint event, and this flag keeps it from being recorded or
    // recursing.
    if (watched != &panel_ || event->type() != QEvent::Paint || grabbing_) return false;
    grabbing_ = true;
    // What this paint draws: the panel rendered as it stands at this moment.
    const QImage image = panel_.grab().toImage();
    grabbing_ = false;
    // Samples the middle column at the last row and three rows above it.
    const int bottom = image.height() - 1;
    const QColor edge = image.pixelColor(image.width() / 2, bottom);
    const QColor above = image.pixelColor(image.width() / 2, bottom - 3);
    // The border is lighter than the card's fill; a shorter card leaves the last row clear.
    const bool fills = edge.alpha() == 255 && edge.red() > above.red() + 30;
    // Virtual uptime in seconds, so gaps between paints can be measured against 1/30.
    paints.push_back(
        {std::chrono::duration<double>(clock_->uptime()).count(), panel_.size(), fills});
    return false;
  }

 private:
  NonactivatingPanel& panel_;
  std::shared_ptr<const platform::Clock> clock_;
  bool grabbing_ = false;
};

// A listening card whose level the tests vary, with the clock text held fixed.
FeedbackPresentation listening(double level) {
  return FeedbackPresentation("Listening", "00:02", level, "Listening");
}

TEST_F(PanelFixture, LevelChangesAndTheTimelineShareAtMostThirtyFramesASecond) {
  viewModel->presentation.set(listening(0));
  viewModel->isVisible.set(true);
  panel->orderFrontRegardless();
  settle();
  ASSERT_TRUE(panel->isAnimating());
  // Attached after settling, so the paints from the first show are not counted.
  PaintRecorder recorder(*panel, clock);

  // A second of levels arriving far faster than the screen should be redrawn.
  for (int i = 0; i < 240; ++i) {
    // The level cycles from 0 to 0.9, so each of the 240 steps over one virtual second changes the
    // model.
    viewModel->presentation.set(listening((i % 10) / 10.0));
    advance(1.0 / 240);
  }
  const auto& paints = recorder.paints;
  // Thirty frames in a second, plus one allowed for a frame landing exactly at the end.
  EXPECT_LE(paints.size(), 31u);
  // The waveform keeps moving all the same.
  EXPECT_GE(paints.size(), 25u);
  double closest = 1;
  for (std::size_t i = 1; i < paints.size(); ++i) {
    closest = std::min(closest, paints[i].at - paints[i - 1].at);
  }
  // No two paints may come closer than one thirtieth of a second, with a little slack for
  // rounding.
  EXPECT_GE(closest, 1.0 / 30 - 1e-6);
}

TEST_F(PanelFixture, StillCardIsDrawnOnlyWhenTheModelChanges) {
  viewModel->presentation.set(FeedbackPresentation("Inserted", std::nullopt, 0, "Inserted"));
  viewModel->isVisible.set(true);
  panel->orderFrontRegardless();
  settle();
  ASSERT_FALSE(panel->isAnimating());
  PaintRecorder recorder(*panel, clock);

  advance(1);
  // A still card with an unchanged model is never repainted, however long time runs.
  EXPECT_TRUE(recorder.paints.empty());
  // Changes made in one turn are drawn together.
  viewModel->presentation.set(FeedbackPresentation("Copied", std::nullopt, 0, "Copied"));
  viewModel->reducedMotion.set(true);
  advance(1);
  // The presentation and reduced-motion changes made in one turn produce a single paint.
  EXPECT_EQ(recorder.paints.size(), 1u);
}

TEST_F(PanelFixture, EveryFrameDrawsTheCardThatFitsTheWindow) {
  // A real adapter over the real panel, so resizes come from the adapter's own placement.
  auto adapter = NonactivatingPanelAdapter::create(
      panel, viewModel, FadeFeedbackPanelAnimator::create(scheduler), systemReducedMotion);
  // Unanimated, so the panel is opaque before recording starts.
  adapter->show(listening(0.2), FeedbackPosition::bottom, false);
  settle();
  PaintRecorder recorder(*panel, clock);

  // The busy notice grows the card and its end shrinks it again, as the controller does.
  auto busy = listening(0.3);
  busy.notice = "Hands-free unavailable";
  adapter->update(busy);
  settle();
  adapter->update(listening(0.4));
  settle();

  std::set<int> heights;
  for (const auto& paint : recorder.paints) {
    heights.insert(paint.window.height());
    // Every paint must come after the resize it belongs to, never showing a 76-high card in a
    // 100-high window or the reverse.
    EXPECT_TRUE(paint.cardFillsWindow) << "a paint at " << paint.window.height() << " high";
  }
  // Paints happened at both heights, and the panel ends at the plain card's size.
  EXPECT_EQ(heights, (std::set<int>{76, 100}));
  EXPECT_EQ(panel->size(), QSize(360, 76));
}

}  // namespace
}  // namespace quorvane
