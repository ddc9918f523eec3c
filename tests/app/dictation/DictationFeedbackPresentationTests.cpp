/*
 * Checks how present() maps each action-router feedback signal onto the overlay. Each case builds
 * a fresh controller on a manual executor and a virtual clock and first puts it in processing. It
 * then presents one signal and reads back both the controller's state and the fake window's last
 * presentation.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dictation/DictationFeedbackPresentation.h"
#include "modules/feedback/TaskFeedbackScheduler.h"
#include "modules/feedback/testing/FakeFeedbackWindow.h"
#include "modules/feedback/testing/RecordingFeedbackCollaborators.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/ManualExecutor.h"

using quorvane::DictationActionRouter;
using quorvane::DictationFeedbackController;
using Kind = DictationFeedbackController::State::Kind;

TEST(DictationFeedbackPresentation, EachSignalShowsItsStateOrTheBusyNotice) {
  struct Case {
    DictationActionRouter::Feedback feedback;
    std::optional<Kind> shown;  // absent: the state stays as it was
  };
  const std::vector<Case> cases = {
      {DictationActionRouter::Feedback::listening, Kind::listening},
      {DictationActionRouter::Feedback::processing, Kind::processing},
      {DictationActionRouter::Feedback::cancelled, Kind::cancelled},
      {DictationActionRouter::Feedback::failed, Kind::failed},
      {DictationActionRouter::Feedback::busy, std::nullopt},
  };
  for (const auto& c : cases) {
    auto executor = std::make_shared<platform::ManualExecutor>();
    auto clock = std::make_shared<platform::VirtualClock>(executor);
    auto window = std::make_shared<quorvane::testing::FakeFeedbackWindow>();
    auto overlay = DictationFeedbackController::create(
        DictationFeedbackController::Position::bottom, false, true,
        std::make_shared<quorvane::TaskFeedbackScheduler>(executor, clock), window,
        std::make_shared<quorvane::testing::RecordingSoundPlayer>());
    // Starting from processing gives the busy case a known state to keep, so the
    // value_or(Kind::processing) below can check that busy leaves the state as it was.
    overlay->show(DictationFeedbackController::State::processing());

    quorvane::present(c.feedback, *overlay);
    ASSERT_TRUE(overlay->state().has_value());
    const Kind expected = c.shown.value_or(Kind::processing);
    EXPECT_EQ(overlay->state()->kind(), expected);
    // Only listening is checked for elapsed time: showing it must start the count at zero even
    // though the overlay was already showing another state.
    if (expected == Kind::listening) {
      EXPECT_EQ(overlay->state()->elapsed(), 0);
    }
    auto presentation = window->lastPresentation();
    ASSERT_TRUE(presentation.has_value());
    // Busy changes no state, so its only visible effect is the notice text on the window's last
    // presentation.
    if (!c.shown) {
      EXPECT_EQ(presentation->notice, std::optional<std::string>("Hands-free unavailable"));
    }
  }
}
