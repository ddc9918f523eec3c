#include "platform/foundation/StrictJson.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/foundation/UnicodeText.h"

namespace platform::json {

namespace {

// Builds the document from the parser's events, refusing nesting that is too deep and a key that
// repeats within one object, and saying where they are. (nlohmann's own builder with a callback
// rescans the enclosing container at the end of every object, which takes time in the square of
// the objects in it.)
class StrictBuilder {
 public:
  using Json = nlohmann::json;

  StrictBuilder(Json& root, DuplicateKeys duplicates) : root_(root), duplicates_(duplicates) {}

  bool null() { return scalar(nullptr); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(Json::number_integer_t value) { return scalar(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return scalar(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return scalar(value); }
  bool string(Json::string_t& value) { return scalar(std::move(value)); }
  bool binary(Json::binary_t& value) { return scalar(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }

  bool key(Json::string_t& key) {
    auto& frame = frames_.back();
    auto& members = frame.container->get_ref<Json::object_t&>();
    const auto [member, added] = members.try_emplace(std::move(key));
    frame.key = &member->first;
    if (!added && duplicates_ == DuplicateKeys::refuse) {
      auto where = path();
      throw JsonError(
          fmt::format("{}duplicate key \"{}\"", where.empty() ? "" : where + ": ", member->first));
    }
    // Where repeats are allowed, the last occurrence wins.
    member_ = &member->second;
    return true;
  }

  bool end_object() { return close(); }
  bool end_array() { return close(); }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  struct Frame {
    Json* container;
    const std::string* key = nullptr;  // the member being read, in an object
    std::size_t count = 0;             // elements read so far, in an array
  };

  // Where the next value goes.
  Json* place() {
    if (frames_.empty()) return &root_;
    Json& container = *frames_.back().container;
    if (container.is_array()) return &container.emplace_back();
    return member_;
  }

  template <class Value>
  bool scalar(Value&& value) {
    *place() = std::forward<Value>(value);
    countElement();
    return true;
  }

  bool open(Json::value_t kind) {
    // The containers around the one that starts.
    if (frames_.size() >= static_cast<std::size_t>(kMaxNesting)) {
      auto where = path(frames_.size() + 1);
      throw JsonError(fmt::format("{}nesting deeper than {} levels",
                                  where.empty() ? "" : where + ": ", kMaxNesting));
    }
    Json* container = place();
    *container = Json(kind);
    frames_.push_back(Frame{container, nullptr, 0});
    return true;
  }

  bool close() {
    frames_.pop_back();
    countElement();
    return true;
  }

  void countElement() {
    if (!frames_.empty() && frames_.back().container->is_array()) ++frames_.back().count;
  }

  // The place of the innermost open container, in ObjectReader's notation.
  std::string path() const { return path(frames_.size()); }
  // The place of the container that the first `open` frames lead to.
  std::string path(std::size_t open) const {
    std::string result;
    for (std::size_t i = 0; i + 1 < open && i < frames_.size(); ++i) {
      const auto& frame = frames_[i];
      if (frame.container->is_object()) {
        if (!result.empty()) result += '.';
        if (frame.key != nullptr) result += *frame.key;
      } else {
        result += fmt::format("[{}]", frame.count);
      }
    }
    return result;
  }

  Json& root_;
  DuplicateKeys duplicates_;
  std::vector<Frame> frames_;
  Json* member_ = nullptr;
};

std::string withoutExceptionId(const char* what) {
  // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
  std::string_view text(what);
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  // nlohmann quotes the bytes it last read, which may be the invalid UTF-8 it complains about.
  return unicode::toUtf8(unicode::toUtf16(text));
}

// nlohmann ends the input at a NUL byte, so whatever follows one would pass unread.
[[noreturn]] void refuseNulByte(std::string_view text, std::size_t offset) {
  auto before = text.substr(0, offset);
  auto line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  auto lineStart = before.rfind('\n');
  auto column = lineStart == std::string_view::npos ? offset + 1 : offset - lineStart;
  throw JsonError(
      fmt::format("parse error at line {}, column {}: syntax error while parsing "
                  "value - unexpected NUL byte; expected end of input",
                  line, column));
}

}  // namespace

nlohmann::json parse(std::string_view text, DuplicateKeys duplicates) {
  nlohmann::json document;
  try {
    StrictBuilder builder(document, duplicates);
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& error) {
    // Syntax errors, and numbers beyond the range of a double (out_of_range).
    throw JsonError(withoutExceptionId(error.what()));
  }
  // A NUL inside a string is refused by the parser as an unescaped control character; one the
  // parser took for the end of a complete document is trailing content.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) refuseNulByte(text, nul);
  return document;
}

std::string serialize(const nlohmann::json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error& error) {
    throw JsonError(withoutExceptionId(error.what()));
  }
}

ObjectReader::ObjectReader(const nlohmann::json& value, std::string where)
    : value_(&value), where_(std::move(where)) {
  if (!value.is_object()) {
    throw JsonError(where_.empty() ? "expected an object" : where_ + ": expected an object");
  }
}

std::string ObjectReader::pathOf(std::string_view key) const {
  return where_.empty() ? std::string(key) : fmt::format("{}.{}", where_, key);
}

bool ObjectReader::has(std::string_view key) const {
  return value_->contains(key);
}

const nlohmann::json& ObjectReader::member(std::string_view key) const {
  auto found = value_->find(key);
  if (found == value_->end()) throw JsonError(pathOf(key) + ": missing");
  return *found;
}

namespace {

bool absentOrNull(const nlohmann::json& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() || found->is_null();
}

}  // namespace

std::string ObjectReader::requireString(std::string_view key) const {
  const auto& value = member(key);
  if (!value.is_string()) throw JsonError(pathOf(key) + ": expected a string");
  return value.get<std::string>();
}

std::optional<std::string> ObjectReader::optionalString(std::string_view key) const {
  if (absentOrNull(*value_, key)) return std::nullopt;
  return requireString(key);
}

bool ObjectReader::requireBool(std::string_view key) const {
  const auto& value = member(key);
  if (!value.is_boolean()) throw JsonError(pathOf(key) + ": expected a boolean");
  return value.get<bool>();
}

std::optional<bool> ObjectReader::optionalBool(std::string_view key) const {
  if (absentOrNull(*value_, key)) return std::nullopt;
  return requireBool(key);
}

std::int64_t ObjectReader::requireInteger(std::string_view key) const {
  const auto& value = member(key);
  // nlohmann keeps 1.5 and 1e3 as floating numbers and true as a boolean: none is an integer.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw JsonError(pathOf(key) + ": integer out of range");
    }
    return static_cast<std::int64_t>(number);
  }
  if (!value.is_number_integer()) throw JsonError(pathOf(key) + ": expected an integer");
  return value.get<std::int64_t>();
}

std::optional<std::int64_t> ObjectReader::optionalInteger(std::string_view key) const {
  if (absentOrNull(*value_, key)) return std::nullopt;
  return requireInteger(key);
}

double ObjectReader::requireNumber(std::string_view key) const {
  const auto& value = member(key);
  if (!value.is_number()) throw JsonError(pathOf(key) + ": expected a number");
  return value.get<double>();
}

std::optional<double> ObjectReader::optionalNumber(std::string_view key) const {
  if (absentOrNull(*value_, key)) return std::nullopt;
  return requireNumber(key);
}

const nlohmann::json& ObjectReader::requireArray(std::string_view key) const {
  const auto& value = member(key);
  if (!value.is_array()) throw JsonError(pathOf(key) + ": expected an array");
  return value;
}

ObjectReader ObjectReader::requireObject(std::string_view key) const {
  return ObjectReader(member(key), pathOf(key));
}

void ObjectReader::rejectUnknownKeys(std::initializer_list<std::string_view> known) const {
  for (const auto& [key, value] : value_->items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      auto message = fmt::format("unknown key \"{}\"", key);
      throw JsonError(where_.empty() ? message : where_ + ": " + message);
    }
  }
}

}  // namespace platform::json
