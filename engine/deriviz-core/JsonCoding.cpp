/*
 * Decodes and encodes Json values with errors that say what was wrong and where. Each decode
 * helper checks the value's type: null becomes valueNotFound and any other wrong kind becomes
 * typeMismatch. Values of the right kind that do not fit become dataCorrupted. The where text is
 * the dotted and indexed path built by pathJoin and pathIndex. KeyedDecoder adds key lookup on one
 * object and tells a missing key apart from a null value.
 */
#include "engine/deriviz-core/JsonCoding.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace deriviz {

namespace {

std::string describeFailure(const std::string& codingPath, const std::string& debugDescription) {
  // With a path, the message reads "Expected a string but found null instead. (at items[2].name)";
  // without one, it is just the description.
  if (codingPath.empty()) return debugDescription;
  return fmt::format("{} (at {})", debugDescription, codingPath);
}

}  // namespace

DecodingError::DecodingError(Kind kind, std::string codingPath, std::string debugDescription)
    : std::runtime_error(describeFailure(codingPath, debugDescription)),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)) {}

namespace coding {

// pathJoin("", "a") is "a" and pathJoin("a", "b") is "a.b"; pathIndex("a", 2) is "a[2]".
std::string pathJoin(std::string_view where, std::string_view key) {
  if (where.empty()) return std::string(key);
  return fmt::format("{}.{}", where, key);
}

std::string pathIndex(std::string_view where, std::size_t index) {
  return fmt::format("{}[{}]", where, index);
}

std::string describeKind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    // Binary and discarded values fall through to the generic wording.
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return "an unsupported value";
}

void throwTypeMismatch(std::string_view where, std::string_view expected, const Json& found) {
  // Both branches throw, so a caller's next line runs only when its own type check passed.
  if (found.is_null()) {
    throw DecodingError(DecodingError::Kind::valueNotFound, std::string(where),
                        fmt::format("Expected {} but found null instead.", expected));
  }
  throw DecodingError(
      DecodingError::Kind::typeMismatch, std::string(where),
      fmt::format("Expected {} but found {} instead.", expected, describeKind(found)));
}

Json encodeFloat(float value) {
  if (!std::isfinite(value)) {
    throw EncodingError(fmt::format("Unable to encode Float.{} directly in JSON.", value));
  }
  // The shortest text that reads back as this float, read as a double: the JSON writer then
  // prints the short form. Both steps ignore the C locale.
  char buffer[64];
  // For 0.1f the text is "0.1", so the JSON gets 0.1 and not the double 0.10000000149011612 that
  // plain widening gives.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  // If either conversion fails, the code falls back to the plainly widened value, which stays
  // exact but prints long.
  if (error != std::errc()) return static_cast<double>(value);
  double shortest = 0;
  auto [parsedEnd, parseError] = std::from_chars(buffer, end, shortest);
  if (parseError != std::errc() || parsedEnd != end) return static_cast<double>(value);
  return shortest;
}

Json encodeDouble(double value) {
  if (!std::isfinite(value)) {
    throw EncodingError(fmt::format("Unable to encode Double.{} directly in JSON.", value));
  }
  return value;
}

double decodeDouble(const Json& value, std::string_view where) {
  if (!value.is_number()) throwTypeMismatch(where, "a number", value);
  return value.get<double>();
}

float decodeFloat(const Json& value, std::string_view where) {
  double number = decodeDouble(value, where);
  // Numbers up to the midpoint between the largest float and 2^128 round to a finite float: the
  // largest float is written as 3.4028235e38, which lies just above it.
  constexpr double kFirstOverflowing = 0x1.ffffffp127;
  // Finite values at or beyond the midpoint, such as 3.5e38, are rejected; smaller ones are
  // narrowed by the cast to the nearest float.
  if (std::isfinite(number) && std::fabs(number) >= kFirstOverflowing) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, std::string(where),
                        fmt::format("Parsed JSON number <{}> does not fit in Float.", number));
  }
  return static_cast<float>(number);
}

std::int64_t decodeInteger(const Json& value, std::string_view where) {
  // Signed integers are read directly; unsigned ones only up to INT64_MAX, so 9223372036854775808
  // becomes dataCorrupted.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(number);
    }
  } else if (value.is_number_float()) {
    double number = value.get<double>();
    // A whole number written with a fraction or exponent (3.0, 1e3) is still an integer.
    if (std::isfinite(number) && std::trunc(number) == number && number >= -0x1p63 &&
        number < 0x1p63) {
      // Only whole finite values in [-2^63, 2^63) reach here; 2^63 itself would overflow, so 1e19
      // or 1.5 fall through to dataCorrupted.
      return static_cast<std::int64_t>(number);
    }
  } else {
    throwTypeMismatch(where, "an integer", value);
  }
  // Reached only by an unsigned or float value that failed its check; dump() shows the number as
  // the Json holds it.
  throw DecodingError(DecodingError::Kind::dataCorrupted, std::string(where),
                      fmt::format("Parsed JSON number <{}> does not fit in Int.", value.dump()));
}

bool decodeBool(const Json& value, std::string_view where) {
  if (!value.is_boolean()) throwTypeMismatch(where, "a boolean", value);
  return value.get<bool>();
}

std::string decodeString(const Json& value, std::string_view where) {
  if (!value.is_string()) throwTypeMismatch(where, "a string", value);
  return value.get<std::string>();
}

std::int64_t decodeIntegerKey(std::string_view key, std::string_view where) {
  std::string_view digits = key;
  // One leading plus is accepted, and digits must follow it: "+12" gives 12 and "-5" gives -5,
  // while "", "+", "++1" and "12a" throw.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  bool valid = !digits.empty() && digits.front() != '+' && error == std::errc() &&
               end == digits.data() + digits.size();
  if (!valid) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, std::string(where),
                        fmt::format("Expected Int key but found \"{}\" instead.", key));
  }
  return number;
}

}  // namespace coding

KeyedDecoder::KeyedDecoder(const Json& json, std::string where)
    : json_(&json), where_(std::move(where)) {
  // The type is checked once, at construction, so later lookups can assume an object; the decoder
  // keeps only the address of json, which must outlive it.
  if (!json.is_object()) coding::throwTypeMismatch(where_, "an object", json);
}

bool KeyedDecoder::contains(std::string_view key) const {
  return json_->find(std::string(key)) != json_->end();
}

const Json& KeyedDecoder::present(std::string_view key) const {
  // A missing key is reported at the object's own path, not at the key's.
  auto found = json_->find(std::string(key));
  if (found == json_->end()) {
    throw DecodingError(DecodingError::Kind::keyNotFound, where_,
                        fmt::format("No value associated with key \"{}\".", key));
  }
  return *found;
}

const Json& KeyedDecoder::require(std::string_view key, std::string_view type) const {
  const Json& value = present(key);
  if (value.is_null()) {
    // A null value is reported at the key's joined path, so where "config" and key "size" give
    // "config.size".
    throw DecodingError(DecodingError::Kind::valueNotFound, coding::pathJoin(where_, key),
                        fmt::format("Expected {} value but found null instead.", type));
  }
  return value;
}

}  // namespace deriviz
