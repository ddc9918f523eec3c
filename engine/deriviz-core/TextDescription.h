#pragma once

#include <string>
#include <string_view>

// The ordinary textual descriptions the engine prints values with.
namespace deriviz::description {

// The shortest decimal that reads back as the same value, with ".0" on whole numbers:
// 1.0, 0.25, 2.5, 1e+20, inf, nan.
std::string ofDouble(double value);
std::string ofFloat(float value);

// A text as a quoted literal, with quotes, backslashes and control characters escaped:
// "say \"hi\"\n".
std::string quoted(std::string_view text);

}  // namespace deriviz::description
