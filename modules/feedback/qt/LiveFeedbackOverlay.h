#pragma once

#include <memory>
#include <optional>

#include "modules/feedback/DictationFeedbackController.h"
#include "modules/feedback/FeedbackOverlayContent.h"
#include "modules/feedback/NonactivatingPanelAdapter.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Executor.h"

namespace quorvane {

// The floating panel with its live animator. Without a reduce-motion source the desktop's
// setting is followed.
std::shared_ptr<NonactivatingPanelAdapter> makeNonactivatingPanelAdapter(
    std::shared_ptr<platform::MainExecutor> main,
    std::shared_ptr<FeedbackReducedMotionProviding> reducedMotion = nullptr,
    std::shared_ptr<const platform::Clock> clock = nullptr);

// The controller the dictation core uses, wired to the live panel, theme sounds and
// accessibility announcements. `reducedMotion` without a value follows the desktop's setting at
// every use; with a value it answers that value for ever. `clock` defaults to the system clock.
// The card's key cap reads `keyCapText`.
std::shared_ptr<DictationFeedbackController> makeDictationFeedbackController(
    std::shared_ptr<platform::MainExecutor> main,
    FeedbackPosition position = FeedbackPosition::bottom, bool soundsEnabled = false,
    std::optional<bool> reducedMotion = std::nullopt,
    std::shared_ptr<const platform::Clock> clock = nullptr,
    std::string keyCapText = FeedbackOverlayContent::defaultKeyCapText);

}  // namespace quorvane
