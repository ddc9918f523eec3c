#pragma once

#include <memory>

#include "modules/transcriber/DaziviziDriver.h"

namespace quorvane {

// A stand-in for the speech engine's driver while this build has none: the model load fails with
// unavailableEngineMessage, so the menu shows the model as unavailable and offers the retry.
std::shared_ptr<DaziviziDriver> makeUnavailableDaziviziDriver();

inline constexpr std::string_view unavailableEngineMessage =
    "The speech engine is not included in this build of Quorvane.";

}  // namespace quorvane
