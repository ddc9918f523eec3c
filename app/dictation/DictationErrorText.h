#pragma once

#include <exception>
#include <string>

namespace quorvane {

// What the menu and the Settings window say about a failed recording or transcription: a short
// sentence for people, never the error's case name or its diagnostic detail (that goes to the
// log). Anything else than the recorder's and the transcriber's errors is "An unknown error
// occurred.".
std::string userFacingText(const std::exception_ptr& failure);
std::string userFacingText(const std::exception& failure);

}  // namespace quorvane
