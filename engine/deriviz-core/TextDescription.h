#pragma once

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

// The ordinary textual descriptions the engine prints values with.
namespace deriviz::description {

// The shortest decimal that reads back as the same value, with ".0" on whole numbers:
// 1.0, 0.25, 2.5, 1e+20, inf, nan.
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

template <class... Args>
std::string cFormatRaw(const char* format, Args... args) {
  int length = std::snprintf(nullptr, 0, format, args...);
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, args...);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

}  // namespace detail

// C-style formatting ("%8.2f"), for texts whose format is the printf family's, padding of inf
// and nan included.
template <class... Args>
std::string cFormat(const char* format, Args... args) {
  return detail::cFormatRaw(format, detail::unsignedNan(args)...);
}

}  // namespace deriviz::description
