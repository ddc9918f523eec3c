#pragma once

#include "platform/foundation/Logger.h"

namespace quorvane {

// The one log of the application itself: the delegate, the dictation core's router and input
// selection, the Qt shell, the desktop services and the session's lifecycle events.
const platform::Logger& appLogger();

}  // namespace quorvane
