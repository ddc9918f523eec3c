/*
 * Formats floating-point values as the shortest decimal that reads back unchanged, and quotes text
 * as an escaped literal. Both number functions share one template that uses std::to_chars, which
 * ignores the locale, and switches whole numbers to fixed notation.
 */
#include "engine/deriviz-core/TextDescription.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace deriviz::description {

namespace {

// Whole numbers below 2^digits (every integer there is exact) print in full with ".0"; the
// shortest form alone would write 100000 as "1e+05".
template <class F>
std::string shortest(F value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // For double, digits is 53, so whole values below 2^53 take fixed form; 1e20 is above that and
  // prints as "1e+20".
  constexpr F kExactIntegers = static_cast<F>(1ULL << std::numeric_limits<F>::digits);
  const bool wholeAndExact = std::trunc(value) == value && std::fabs(value) < kExactIntegers;
  char buffer[64];
  auto [end, error] =
      wholeAndExact ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                    : std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, error == std::errc() ? end : buffer);
  // Fixed output of a whole number has no point, so 100000 becomes "100000.0"; "1e+20" and "0.25"
  // are left as they are.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string ofDouble(double value) {
  return shortest(value);
}
std::string ofFloat(float value) {
  return shortest(value);
}

std::string quoted(std::string_view text) {
  std::string result = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        result += "\\\"";
        break;
      case '\\':
        result += "\\\\";
        break;
      case '\n':
        result += "\\n";
        break;
      case '\r':
        result += "\\r";
        break;
      case '\t':
        result += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          result += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          result += c;
        }
    }
  }
  result += '"';
  return result;
}

}  // namespace deriviz::description
