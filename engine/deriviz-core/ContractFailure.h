#pragma once

#include <string_view>

namespace deriviz {

// Stops the program with `message` on standard error: the caller broke a calling contract that
// no input can break.
[[noreturn]] void contractFailure(std::string_view message);

}  // namespace deriviz
