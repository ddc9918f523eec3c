#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/printf.h>

// The ordinary textual descriptions the engine prints values with.
namespace deriviz::description {

// The shortest decimal that reads back as the same value, with ".0" on whole numbers:
// 1.0, 100000.0, 0.25, 2.5, 1e+20, inf, nan. Every number text here is the same under any
// C locale: the decimal mark is always ".".
std::string ofDouble(double value);
std::string ofFloat(float value);

// A text as a quoted literal, with quotes, backslashes and control characters escaped:
// "say \"hi\"\n".
std::string quoted(std::string_view text);

namespace detail {

// A not-a-number prints as "nan", whatever its sign bit (0.0 / 0.0 is -nan on this platform).
template <class T>
T unsignedNan(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(value)) return std::numeric_limits<T>::quiet_NaN();
  }
  return value;
}

// {fmt}'s printf ignores the C locale, so "%.2f" always writes a full stop.
template <class... Args>
std::string cFormatRaw(const char* format, Args... args) {
  return fmt::sprintf(format, args...);
}

}  // namespace detail

// C-style formatting ("%8.2f"), for texts whose format is the printf family's, padding of inf
// and nan included.
template <class... Args>
std::string cFormat(const char* format, Args... args) {
  return detail::cFormatRaw(format, detail::unsignedNan(args)...);
}

}  // namespace deriviz::description
