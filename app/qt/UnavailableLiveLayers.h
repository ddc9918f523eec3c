#pragma once

#include <memory>

#include "modules/output/OutputOperatingSystem.h"
#include "modules/transcriber/DaziviziDriver.h"
#include "platform/foundation/Pasteboard.h"

namespace quorvane {

// Stand-ins for the two live layers this build does not have yet; each keeps the application
// running and says plainly that the feature is missing.
//
// The text output's system layer: no trusted accessibility access and no focused element, so
// every delivery is a copy with its reason; the copy itself goes to `pasteboard`.
std::shared_ptr<OutputOperatingSystem> makeUnavailableOutputOperatingSystem(
    std::shared_ptr<platform::Pasteboard> pasteboard);

// The speech engine's driver: the model load fails with unavailableEngineMessage, so the menu
// shows the model as unavailable and offers the retry.
std::shared_ptr<DaziviziDriver> makeUnavailableDaziviziDriver();

inline constexpr std::string_view unavailableEngineMessage =
    "The speech engine is not included in this build of Quorvane.";

}  // namespace quorvane
