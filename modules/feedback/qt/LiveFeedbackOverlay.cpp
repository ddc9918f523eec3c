/*
 * Builds the live feedback objects. It makes a view model, the Qt panel, a fade animator and a
 * task scheduler on the main executor, and joins them into a panel adapter. For dictation it also
 * makes a controller that gets theme sounds and an accessibility announcer. A missing clock
 * becomes the system clock. The adapter and panel share one view model, and one scheduler times
 * the panel's frames, the animator and, for the controller, the controller itself.
 */
#include "modules/feedback/qt/LiveFeedbackOverlay.h"

#include "modules/feedback/FadeFeedbackPanelAnimator.h"
#include "modules/feedback/TaskFeedbackScheduler.h"
#include "modules/feedback/qt/CanberraSystemSoundResolver.h"
#include "modules/feedback/qt/DesktopReducedMotionProvider.h"
#include "modules/feedback/qt/NonactivatingPanel.h"
#include "modules/feedback/qt/QtAccessibilityAnnouncementAdapter.h"

namespace quorvane {

namespace {

std::shared_ptr<NonactivatingPanelAdapter> makeAdapter(
    std::shared_ptr<FeedbackScheduling> scheduler,
    std::shared_ptr<FeedbackReducedMotionProviding> reducedMotion,
    std::shared_ptr<const platform::Clock> clock) {
  // The same view model goes to the panel, which draws from it, and to the adapter, which sets it.
  auto viewModel = std::make_shared<FeedbackViewModel>();
  // The view also consults the desktop's own setting, whatever the adapter was given.
  auto panel = std::make_shared<NonactivatingPanel>(
      viewModel, std::make_shared<DesktopReducedMotionProvider>(), scheduler, std::move(clock));
  return NonactivatingPanelAdapter::create(std::move(panel), std::move(viewModel),
                                           FadeFeedbackPanelAnimator::create(std::move(scheduler)),
                                           std::move(reducedMotion));
}

}  // namespace

std::shared_ptr<NonactivatingPanelAdapter> makeNonactivatingPanelAdapter(
    std::shared_ptr<platform::MainExecutor> main,
    std::shared_ptr<FeedbackReducedMotionProviding> reducedMotion,
    std::shared_ptr<const platform::Clock> clock) {
  // Defaults are filled here because both the scheduler and the panel need a clock.
  if (!clock) clock = std::make_shared<platform::SystemClock>();
  if (!reducedMotion) reducedMotion = std::make_shared<DesktopReducedMotionProvider>();
  // This one scheduler times both the panel's frames and the fade animator.
  auto scheduler = std::make_shared<TaskFeedbackScheduler>(std::move(main), clock);
  return makeAdapter(std::move(scheduler), std::move(reducedMotion), std::move(clock));
}

std::shared_ptr<DictationFeedbackController> makeDictationFeedbackController(
    std::shared_ptr<platform::MainExecutor> main, FeedbackPosition position, bool soundsEnabled,
    std::optional<bool> reducedMotion, std::shared_ptr<const platform::Clock> clock,
    std::string keyCapText) {
  if (!clock) clock = std::make_shared<platform::SystemClock>();
  std::shared_ptr<FeedbackReducedMotionProviding> motion;
  if (reducedMotion) {
    // A fixed answer replaces the desktop's setting for the adapter and controller. The panel
    // still consults the desktop through its own provider.
    motion = std::make_shared<FixedReducedMotionProvider>(*reducedMotion);
  } else {
    motion = std::make_shared<DesktopReducedMotionProvider>();
  }
  auto scheduler = std::make_shared<TaskFeedbackScheduler>(std::move(main), clock);
  auto window = makeAdapter(scheduler, motion, clock);
  // The cast succeeds only when the adapter's panel is the Qt panel. Otherwise the key-cap text is
  // dropped, and the announcer gets a null source, so it only logs.
  auto* panel = dynamic_cast<NonactivatingPanel*>(window->panel().get());
  if (panel != nullptr) panel->setKeyCapText(std::move(keyCapText));
  auto announcer = std::make_shared<QtAccessibilityAnnouncementAdapter>(panel);
  // motion and the scheduler are the same objects the window was built with, so controller and
  // window share settings and timing.
  return DictationFeedbackController::create(
      position, soundsEnabled, std::move(motion), std::move(scheduler), std::move(window),
      makeSystemFeedbackSoundAdapter(), std::move(announcer));
}

}  // namespace quorvane
