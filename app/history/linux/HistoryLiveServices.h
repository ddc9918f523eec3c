#pragma once

#include "app/history/HistoryViewModel.h"
#include "platform/foundation/Task.h"

namespace quorvane {

// The History window model's live services: the system clock, Qt's clipboard, playback on
// PulseAudio and reveal in the desktop's file manager, with tasks on `environment`.
HistoryViewModel::Services liveHistoryViewModelServices(platform::TaskEnvironment environment);

}  // namespace quorvane
