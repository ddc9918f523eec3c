/*
 * Builds a scheduler for tests that runs purely on manual virtual time. The executor holds the
 * queued work and the current time, a VirtualClock reads that time, and a RecordingScheduler wraps
 * the live TaskFeedbackScheduler.
 */
#pragma once

#include <chrono>
#include <memory>

#include "modules/feedback/TaskFeedbackScheduler.h"
#include "modules/feedback/testing/RecordingFeedbackCollaborators.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/ManualExecutor.h"

namespace quorvane::testing {

// The live scheduler on the virtual clock of a ManualExecutor, with every delay recorded.
struct VirtualFeedbackTime {
  // Shared by the clock and the scheduler, so advancing it both moves time and runs the tasks that
  // have come due.
  std::shared_ptr<platform::ManualExecutor> executor = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<RecordingScheduler> scheduler =
      std::make_shared<RecordingScheduler>(std::make_shared<TaskFeedbackScheduler>(
          executor, std::make_shared<platform::VirtualClock>(executor)));

  // Converts fractional seconds to platform::Duration with duration_cast before advancing.
  void advance(double seconds) {
    executor->advance(
        std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
  }
};

}  // namespace quorvane::testing
