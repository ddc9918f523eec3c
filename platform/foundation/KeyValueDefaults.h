#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/foundation/Logger.h"

namespace platform {

// A stored default keeps its kind: a text, a boolean, an integer or a floating number.
using DefaultsValue = std::variant<std::string, bool, std::int64_t, double>;

// The user-defaults domain: a flat persistent key-value store that keeps texts, booleans and
// numbers apart. Main-thread object.
class KeyValueDefaults {
 public:
  virtual ~KeyValueDefaults() = default;

  // The stored value of whatever kind, or absent.
  virtual std::optional<DefaultsValue> value(std::string_view key) const = 0;
  // Keeps `value` under `key`, replacing what was there.
  virtual void setValue(std::string_view key, DefaultsValue value) = 0;

  // The stored text; a stored number comes back as its decimal text (42 -> "42"); a boolean or
  // a missing key is absent.
  std::optional<std::string> string(std::string_view key) const;
};

class InMemoryDefaults final : public KeyValueDefaults {
 public:
  InMemoryDefaults() = default;
  explicit InMemoryDefaults(std::map<std::string, DefaultsValue, std::less<>> contents)
      : contents_(std::move(contents)) {}

  std::optional<DefaultsValue> value(std::string_view key) const override;
  void setValue(std::string_view key, DefaultsValue value) override;
  const std::map<std::string, DefaultsValue, std::less<>>& contents() const { return contents_; }

 private:
  std::map<std::string, DefaultsValue, std::less<>> contents_;
};

// Defaults kept in a JSON object file (0600, replaced atomically on every change). A missing
// file reads as empty. A file that cannot be read as a flat object (or is larger than
// kMaxFileBytes) is logged and read as empty, and is moved aside (to "<name>.corrupt-<n>", n one
// more than the latest copy's) before the first write replaces it, so nothing the user had is lost
// silently; the latest kKeptUnreadableCopies copies are kept. While it cannot be moved aside,
// writes are logged and skipped, and each later write tries again. A failed write is logged;
// the value stays in memory. A value that JSON cannot hold (a text that is not UTF-8, an infinite
// or NaN number) is refused with a log line and not kept, so it never stops the other keys from
// being saved.
class JsonFileDefaults final : public KeyValueDefaults {
 public:
  // Room for far more settings than the application has.
  static constexpr std::size_t kMaxFileBytes = 1 << 20;
  static constexpr std::size_t kKeptUnreadableCopies = 3;

  explicit JsonFileDefaults(std::filesystem::path file);

  std::optional<DefaultsValue> value(std::string_view key) const override;
  void setValue(std::string_view key, DefaultsValue value) override;

 private:
  void save();
  // Renames the unreadable file to a saved copy of its own and removes the oldest copies beyond
  // kKeptUnreadableCopies. The copy's path (also when there was no file left to move); none,
  // logged, when the file could not be moved.
  std::optional<std::filesystem::path> moveAside();

  std::filesystem::path file_;
  std::map<std::string, DefaultsValue, std::less<>> contents_;
  // Members of the file that are no default of ours (objects, arrays, null), as JSON text: not
  // read, but written back untouched until their key is set.
  std::map<std::string, std::string, std::less<>> otherValues_;
  bool moveAsideBeforeWrite_ = false;
  Logger log_;
};

}  // namespace platform
