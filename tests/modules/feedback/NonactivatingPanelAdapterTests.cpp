/*
 * Tests drive NonactivatingPanelAdapter against a fake panel, a fade animator on virtual time and
 * a settable reduced-motion flag, then check the panel's frame, alpha and visibility and the
 * shared view model after show, update and hide. Each test gets a fresh fixture, so no state
 * carries between tests. The adapter is created last, from the panel, view model, animator and
 * reduced-motion flag built before it. Tests move virtual time forward to run fades and their
 * deferred completions, and they read the fake panel's counters to see which calls the adapter
 * made.
 */
#include "modules/feedback/NonactivatingPanelAdapter.h"

#include <gtest/gtest.h>

#include "modules/feedback/FadeFeedbackPanelAnimator.h"
#include "modules/feedback/testing/FakeFeedbackPanel.h"
#include "tests/modules/feedback/FeedbackTestSupport.h"

namespace quorvane {
namespace {

using testing::FakeFeedbackPanel;

// The baseline card with no notice; a fresh view model must already hold exactly this
// presentation, and it gives the 76-high panel.
FeedbackPresentation listening() {
  return FeedbackPresentation("Listening", "00:00", 0, "Listening");
}

// Works on its by-value copy, so the caller's presentation is untouched; a notice makes the card
// 100 high instead of 76.
FeedbackPresentation withNotice(FeedbackPresentation presentation) {
  presentation.notice = "Hands-free unavailable";
  return presentation;
}

class PanelAdapterFixture : public ::testing::Test {
 protected:
  testing::VirtualFeedbackTime time;
  std::shared_ptr<FakeFeedbackPanel> panel = std::make_shared<FakeFeedbackPanel>();
  std::shared_ptr<FeedbackViewModel> viewModel = std::make_shared<FeedbackViewModel>();
  std::shared_ptr<testing::SettableReducedMotion> reducedMotion =
      std::make_shared<testing::SettableReducedMotion>();
  std::shared_ptr<FadeFeedbackPanelAnimator> animator =
      FadeFeedbackPanelAnimator::create(time.scheduler);
  std::shared_ptr<NonactivatingPanelAdapter> adapter =
      NonactivatingPanelAdapter::create(panel, viewModel, animator, reducedMotion);

  // One unit of virtual time, which these tests rely on being enough for any fade and its deferred
  // completion to finish.
  void finishFades() { time.advance(1); }
};

TEST_F(PanelAdapterFixture, ViewModelStartsHiddenWithAListeningCard) {
  EXPECT_FALSE(viewModel->isVisible.get());
  EXPECT_FALSE(viewModel->reducedMotion.get());
  EXPECT_EQ(viewModel->presentation.get(), listening());
  EXPECT_FALSE(panel->isVisible());
}

TEST_F(PanelAdapterFixture, ShowPlacesSizesAndFadesIn) {
  reducedMotion->enabled = false;
  adapter->show(listening(), FeedbackPosition::bottom, true);
  // The bottom position places the 360 by 76 card at x 540 and y 712.
  EXPECT_EQ(panel->frame(), (FeedbackRect{540, 712, 360, 76}));
  EXPECT_TRUE(panel->isVisible());
  // An animated show orders the panel in while fully transparent, so the fade starts from zero.
  EXPECT_EQ(panel->alphaValue(), 0);
  EXPECT_TRUE(viewModel->isVisible.get());
  EXPECT_EQ(viewModel->presentation.get(), listening());

  // Halfway through the fade, alpha must lie strictly between 0 and 1, which shows it rises step
  // by step rather than jumping.
  time.advance(FadeFeedbackPanelAnimator::duration / 2);
  EXPECT_GT(panel->alphaValue(), 0);
  EXPECT_LT(panel->alphaValue(), 1);
  finishFades();
  EXPECT_EQ(panel->alphaValue(), 1);
  EXPECT_FALSE(animator->isFading());
}

TEST_F(PanelAdapterFixture, ShowWithNoticeAndReducedMotionIsImmediate) {
  reducedMotion->enabled = true;
  // Reduced motion is on and the show is unanimated, so the card must appear at once at full alpha
  // with no fade pending.
  adapter->show(withNotice(listening()), FeedbackPosition::high, false);
  // The expected y is written as a difference: for the 100-high notice card at the high position
  // it comes to 544.
  EXPECT_EQ(panel->frame(), (FeedbackRect{540, 820 - 176 - 100, 360, 100}));
  EXPECT_EQ(panel->alphaValue(), 1);
  EXPECT_TRUE(viewModel->reducedMotion.get());
  EXPECT_FALSE(animator->isFading());
}

TEST_F(PanelAdapterFixture, NoticeGrowsAndShrinksThePanelAtItsTop) {
  adapter->show(listening(), FeedbackPosition::bottom, false);
  adapter->update(withNotice(listening()));
  // The card grows upward and keeps its bottom edge: 712 + 76 and 688 + 100 both end at 788.
  EXPECT_EQ(panel->frame(), (FeedbackRect{540, 688, 360, 100}));
  EXPECT_EQ(viewModel->presentation.get().notice, "Hands-free unavailable");
  adapter->update(listening());
  EXPECT_EQ(panel->frame(), (FeedbackRect{540, 712, 360, 76}));
  // Snapshot of the resize count, so the next update with an unchanged size can be shown to leave
  // setFrame alone.
  const auto resizes = panel->setFrameCount;
  adapter->update(listening());
  EXPECT_EQ(panel->setFrameCount, resizes);  // already the right size
}

TEST_F(PanelAdapterFixture, UpdateNeitherMovesNorPresentsAgain) {
  adapter->show(listening(), FeedbackPosition::bottom, false);
  // Moving the panel by hand lets the test see whether update puts it back in place.
  panel->setFrameOrigin({10, 20});
  const auto fronts = panel->orderFrontCount;
  // Turned on only after the show, to check that update alone carries the new flag into the view
  // model.
  reducedMotion->enabled = true;
  auto louder = listening();
  louder.level = 0.8;
  adapter->update(louder);
  EXPECT_EQ(panel->frame().origin(), (FeedbackPoint{10, 20}));
  EXPECT_EQ(panel->orderFrontCount, fronts);
  EXPECT_TRUE(viewModel->reducedMotion.get());
  EXPECT_EQ(viewModel->presentation.get().level, 0.8);
}

TEST_F(PanelAdapterFixture, ShowingTwiceFadesInAgainFromTransparent) {
  adapter->show(listening(), FeedbackPosition::bottom, true);
  finishFades();
  panel->setFrameOrigin({0, 0});
  // A second show places the panel again and restarts the fade from transparent, even though the
  // panel is already up and opaque.
  adapter->show(listening(), FeedbackPosition::bottom, true);
  EXPECT_EQ(panel->frame().origin(), (FeedbackPoint{540, 712}));
  EXPECT_EQ(panel->alphaValue(), 0);
  finishFades();
  EXPECT_EQ(panel->alphaValue(), 1);
}

TEST_F(PanelAdapterFixture, AnimatedHideFadesOutThenOrdersOutAtFullAlpha) {
  adapter->show(listening(), FeedbackPosition::bottom, false);
  // The view model turns hidden at once, while the panel stays ordered in until the fade-out ends.
  adapter->hide(true);
  EXPECT_FALSE(viewModel->isVisible.get());
  EXPECT_TRUE(panel->isVisible());
  time.advance(FadeFeedbackPanelAnimator::duration / 2);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_LT(panel->alphaValue(), 1);
  finishFades();
  EXPECT_FALSE(panel->isVisible());
  // After ordering out, alpha is back at 1.
  EXPECT_EQ(panel->alphaValue(), 1);
}

TEST_F(PanelAdapterFixture, ImmediateHideOrdersOutAtOnce) {
  adapter->show(listening(), FeedbackPosition::bottom, true);
  // An immediate hide during an animated fade-in orders out at once and cancels the fade.
  adapter->hide(false);
  EXPECT_FALSE(panel->isVisible());
  EXPECT_EQ(panel->alphaValue(), 1);
  finishFades();  // the interrupted fade-in does not come back
  EXPECT_FALSE(panel->isVisible());
  EXPECT_EQ(panel->alphaValue(), 1);
}

TEST_F(PanelAdapterFixture, HideOfAHiddenPanelOnlyStopsTheAnimation) {
  // The model claims visible, but the panel was never shown; hide must only clear the flag, with
  // no order-out, no alpha change and nothing left scheduled.
  viewModel->isVisible.set(true);
  adapter->hide(true);
  EXPECT_FALSE(viewModel->isVisible.get());
  EXPECT_EQ(panel->orderOutCount, 0);
  EXPECT_TRUE(panel->alphas.empty());
  EXPECT_EQ(time.executor->pendingCount(), 0u);
}

// A show during a fade-out must leave the panel up and opaque, animated or not.
TEST_F(PanelAdapterFixture, ShowDuringAFadeOutKeepsThePanelUpAndVisible) {
  // Both passes share one fixture, so the second starts with the panel left up by the first.
  for (bool animatedShow : {false, true}) {
    SCOPED_TRACE(animatedShow);
    adapter->show(listening(), FeedbackPosition::bottom, false);
    adapter->hide(true);
    // A moment into the fade-out, before it completes.
    time.advance(0.05);
    adapter->show(listening(), FeedbackPosition::bottom, animatedShow);
    finishFades();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->alphaValue(), 1);
    EXPECT_TRUE(viewModel->isVisible.get());
  }
}

TEST_F(PanelAdapterFixture, ShowJustAfterTheFadeEndedBeatsTheDeferredCompletion) {
  adapter->show(listening(), FeedbackPosition::bottom, false);
  adapter->hide(true);
  // Run the fade to its last frame without the completion's later turn.
  while (animator->isFading()) {
    // Steps the executor exactly to each next deadline, stopping as soon as the animator reports
    // no fade, so the completion queued for a later turn has not yet run when show is called.
    time.executor->advance(*time.executor->nextDeadline() - time.executor->now());
  }
  adapter->show(listening(), FeedbackPosition::bottom, false);
  finishFades();
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->alphaValue(), 1);
}

TEST_F(PanelAdapterFixture, WithoutAScreenThePanelStaysWhereItWas) {
  // With no visible screen frame, show keeps the origin already set and only applies the 360 by 76
  // size.
  panel->visibleFrame.reset();
  panel->setFrameOrigin({5, 6});
  adapter->show(listening(), FeedbackPosition::raised, false);
  EXPECT_EQ(panel->frame(), (FeedbackRect{5, 6, 360, 76}));
  EXPECT_TRUE(panel->isVisible());
}

TEST_F(PanelAdapterFixture, DroppedAdapterLeavesTheFadeCompletionHarmless) {
  adapter->show(listening(), FeedbackPosition::bottom, false);
  adapter->hide(true);
  // Dropping the adapter mid fade-out; the completion still runs during finishFades but must not
  // order the panel out.
  adapter.reset();
  finishFades();
  EXPECT_EQ(panel->orderOutCount, 0);
}

}  // namespace
}  // namespace quorvane
