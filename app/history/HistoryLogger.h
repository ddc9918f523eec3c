#pragma once

#include "platform/foundation/Logger.h"

namespace quorvane {

// The one log of the history subsystem: its coordinator, the History window's model, the
// recording player and the reveal of recordings in the file manager.
const platform::Logger& historyLogger();

}  // namespace quorvane
