#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform {

// A document that is not what the reader expects. The message names the place:
// "items[2].alias: expected a string".
class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace json {

// Containers nested deeper than this are refused: far above any real document, and low enough
// that the recursive walks of nlohmann (copy, dump, comparison) never run out of stack.
inline constexpr int kMaxNesting = 256;

// What parse() does with a key that repeats within one object.
enum class DuplicateKeys {
  refuse,    // a JsonError naming the place (nlohmann would silently keep the last one)
  keepLast,  // the last occurrence wins, as most JSON readers do
};

// Parses one JSON document. Rejects syntax errors, trailing content (a NUL byte outside a string
// included: nlohmann takes it for the end of the input), invalid UTF-8, numbers beyond the range
// of a double, nesting deeper than kMaxNesting and, unless told otherwise, duplicate object keys,
// all with a JsonError.
nlohmann::json parse(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::refuse);

// Compact UTF-8 text of a value (keys in nlohmann's order).
std::string serialize(const nlohmann::json& value, int indent = -1);

// Reads one object without letting nlohmann convert kinds: a number is never read as a text or
// a boolean, a boolean never as a number, an integer field refuses 1.5 and 1e3.
class ObjectReader {
 public:
  // Throws JsonError unless `value` is an object. `where` prefixes messages ("" for the root).
  explicit ObjectReader(const nlohmann::json& value, std::string where = "");

  bool has(std::string_view key) const;
  std::string requireString(std::string_view key) const;
  std::optional<std::string> optionalString(std::string_view key) const;  // absent or null
  bool requireBool(std::string_view key) const;
  std::optional<bool> optionalBool(std::string_view key) const;
  std::int64_t requireInteger(std::string_view key) const;
  std::optional<std::int64_t> optionalInteger(std::string_view key) const;
  double requireNumber(std::string_view key) const;  // integer or floating
  std::optional<double> optionalNumber(std::string_view key) const;
  const nlohmann::json& requireArray(std::string_view key) const;
  ObjectReader requireObject(std::string_view key) const;
  // Throws JsonError naming the first key not in `known`.
  void rejectUnknownKeys(std::initializer_list<std::string_view> known) const;

  // "where.key" — for messages about elements the caller reads itself.
  std::string pathOf(std::string_view key) const;
  const nlohmann::json& value() const { return *value_; }

 private:
  const nlohmann::json& member(std::string_view key) const;  // throws when missing

  const nlohmann::json* value_;
  std::string where_;
};

}  // namespace json
}  // namespace platform
