#pragma once

// Keyed JSON coding for the engine's value types. Keys are the field names and are written in
// declaration order (ordered_json keeps insertion order). Decoding is strict: every required key
// must be there with a value of the right kind; nothing is converted behind the caller's back.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace deriviz {

using Json = nlohmann::ordered_json;

// Why a document could not be read. `debugDescription()` is the explanation alone;
// `codingPath()` names where it happened ("segments[0].tokenLogProbs").
class DecodingError : public std::runtime_error {
 public:
  enum class Kind { keyNotFound, typeMismatch, valueNotFound, dataCorrupted };

  DecodingError(Kind kind, std::string codingPath, std::string debugDescription);

  Kind kind() const { return kind_; }
  const std::string& codingPath() const { return codingPath_; }
  const std::string& debugDescription() const { return debugDescription_; }

 private:
  Kind kind_;
  std::string codingPath_;
  std::string debugDescription_;
};

// A value the JSON writer refuses (a non-finite number).
class EncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace coding {

// "where.key" / "key" at the root.
std::string pathJoin(std::string_view where, std::string_view key);
std::string pathIndex(std::string_view where, std::size_t index);
// The kind of a JSON value as a decoding message names it ("a string", "null").
std::string describeKind(const Json& value);

[[noreturn]] void throwTypeMismatch(std::string_view where, std::string_view expected,
                                    const Json& found);

// Numbers: a 32-bit float is written in the shortest decimal form that reads back as the same
// float (0.2f is written 0.2, not 0.20000000298023224).
Json encodeFloat(float value);
Json encodeDouble(double value);
float decodeFloat(const Json& value, std::string_view where);
double decodeDouble(const Json& value, std::string_view where);
std::int64_t decodeInteger(const Json& value, std::string_view where);
bool decodeBool(const Json& value, std::string_view where);
std::string decodeString(const Json& value, std::string_view where);

}  // namespace coding

// Coding<T>::encode / Coding<T>::decode. Types of the engine provide `Json encode() const` and
// `static T decode(const Json&, std::string_view where)`.
template <class T>
struct Coding {
  static Json encode(const T& value) { return value.encode(); }
  static T decode(const Json& json, std::string_view where) { return T::decode(json, where); }
};

template <>
struct Coding<bool> {
  static Json encode(bool value) { return value; }
  static bool decode(const Json& json, std::string_view where) {
    return coding::decodeBool(json, where);
  }
};

template <>
struct Coding<std::int64_t> {
  static Json encode(std::int64_t value) { return value; }
  static std::int64_t decode(const Json& json, std::string_view where) {
    return coding::decodeInteger(json, where);
  }
};

template <>
struct Coding<float> {
  static Json encode(float value) { return coding::encodeFloat(value); }
  static float decode(const Json& json, std::string_view where) {
    return coding::decodeFloat(json, where);
  }
};

template <>
struct Coding<double> {
  static Json encode(double value) { return coding::encodeDouble(value); }
  static double decode(const Json& json, std::string_view where) {
    return coding::decodeDouble(json, where);
  }
};

template <>
struct Coding<std::string> {
  static Json encode(const std::string& value) { return value; }
  static std::string decode(const Json& json, std::string_view where) {
    return coding::decodeString(json, where);
  }
};

template <class E>
struct Coding<std::vector<E>> {
  static Json encode(const std::vector<E>& values) {
    Json array = Json::array();
    for (const auto& value : values) array.push_back(Coding<E>::encode(value));
    return array;
  }
  static std::vector<E> decode(const Json& json, std::string_view where) {
    if (!json.is_array()) coding::throwTypeMismatch(where, "an array", json);
    std::vector<E> values;
    values.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
      values.push_back(Coding<E>::decode(json[i], coding::pathIndex(where, i)));
    }
    return values;
  }
};

// An optional as a bare value: the value, or null.
template <class T>
struct Coding<std::optional<T>> {
  static Json encode(const std::optional<T>& value) {
    return value ? Coding<T>::encode(*value) : Json(nullptr);
  }
  static std::optional<T> decode(const Json& json, std::string_view where) {
    if (json.is_null()) return std::nullopt;
    return Coding<T>::decode(json, where);
  }
};

// Maps keyed by integers are objects keyed by the integers in decimal.
template <class V>
struct Coding<std::map<std::int64_t, V>> {
  static Json encode(const std::map<std::int64_t, V>& values) {
    Json object = Json::object();
    for (const auto& [key, value] : values) object[std::to_string(key)] = Coding<V>::encode(value);
    return object;
  }
  static std::map<std::int64_t, V> decode(const Json& json, std::string_view where);
};

namespace coding {
std::int64_t decodeIntegerKey(std::string_view key, std::string_view where);
}

template <class V>
std::map<std::int64_t, V> Coding<std::map<std::int64_t, V>>::decode(const Json& json,
                                                                    std::string_view where) {
  if (!json.is_object()) coding::throwTypeMismatch(where, "an object", json);
  std::map<std::int64_t, V> values;
  for (const auto& [key, value] : json.items()) {
    values[coding::decodeIntegerKey(key, where)] =
        Coding<V>::decode(value, coding::pathJoin(where, key));
  }
  return values;
}

// Writes fields of one object in the order they are added.
class KeyedEncoder {
 public:
  KeyedEncoder() : object_(Json::object()) {}

  template <class T>
  void encode(std::string_view key, const T& value) {
    object_[std::string(key)] = Coding<T>::encode(value);
  }
  // An absent optional writes no key.
  template <class T>
  void encodeIfPresent(std::string_view key, const std::optional<T>& value) {
    if (value) encode(key, *value);
  }
  // An absent optional writes null.
  template <class T>
  void encodeOrNull(std::string_view key, const std::optional<T>& value) {
    if (value) {
      encode(key, *value);
    } else {
      object_[std::string(key)] = nullptr;
    }
  }

  Json finish() && { return std::move(object_); }

 private:
  Json object_;
};

// Reads fields of one object. Required keys must be present and not null; optional keys read as
// absent when missing or null. Unknown keys are ignored.
class KeyedDecoder {
 public:
  // Throws a type mismatch unless `json` is an object.
  KeyedDecoder(const Json& json, std::string where);

  bool contains(std::string_view key) const;
  const Json& object() const { return *json_; }
  const std::string& where() const { return where_; }

  template <class T>
  T decode(std::string_view key) const {
    return Coding<T>::decode(require(key, typeName<T>()), coding::pathJoin(where_, key));
  }
  template <class T>
  std::optional<T> decodeIfPresent(std::string_view key) const {
    auto found = json_->find(std::string(key));
    if (found == json_->end() || found->is_null()) return std::nullopt;
    return Coding<T>::decode(*found, coding::pathJoin(where_, key));
  }
  // The key must be present; null reads as absent.
  template <class T>
  std::optional<T> decodeNullable(std::string_view key) const {
    const Json& value = present(key);
    if (value.is_null()) return std::nullopt;
    return Coding<T>::decode(value, coding::pathJoin(where_, key));
  }

 private:
  template <class T>
  static std::string_view typeName() {
    if constexpr (std::is_same_v<T, bool>)
      return "Bool";
    else if constexpr (std::is_same_v<T, std::int64_t>)
      return "Int";
    else if constexpr (std::is_same_v<T, float>)
      return "Float";
    else if constexpr (std::is_same_v<T, double>)
      return "Double";
    else if constexpr (std::is_same_v<T, std::string>)
      return "String";
    else
      return "a value";
  }
  const Json& present(std::string_view key) const;                         // key must exist
  const Json& require(std::string_view key, std::string_view type) const;  // and be non-null

  const Json* json_;
  std::string where_;
};

}  // namespace deriviz
