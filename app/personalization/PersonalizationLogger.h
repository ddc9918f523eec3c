#pragma once

#include "platform/foundation/Logger.h"

namespace quorvane {

// The one log of personalization: the coordinator and the dictation's snapshot capture.
const platform::Logger& personalizationLogger();

}  // namespace quorvane
