#include "platform/foundation/KeyValueDefaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/foundation/AppPaths.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/StrictJson.h"
#include "platform/foundation/UnicodeText.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// The shortest text that reads back as the same double: 1.5 -> "1.5", 0.1 -> "0.1".
std::string shortestText(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// Why JSON cannot hold `value` under `key`, or nothing when it can.
std::optional<std::string> unstorable(std::string_view key, const DefaultsValue& value) {
  if (!unicode::isValidUtf8(key)) return "the key is not UTF-8 text";
  if (const auto* text = std::get_if<std::string>(&value); text && !unicode::isValidUtf8(*text)) {
    return "its text is not UTF-8";
  }
  if (const auto* number = std::get_if<double>(&value); number && !std::isfinite(*number)) {
    return fmt::format("JSON has no {}", shortestText(*number));
  }
  return std::nullopt;
}

// Saved copies of unreadable defaults files are "<name>.corrupt-<n>", a higher n for a later copy.
constexpr std::string_view kSavedCopyInfix = ".corrupt-";
// Far more copies than anyone will make, and short enough that counting on never overflows.
constexpr std::size_t kMaxSavedCopyDigits = 9;

// The number of a saved copy from the text after the infix, only in the exact form this code
// writes: decimal digits from 1 up, no leading zero, sign or space. Anything else is someone
// else's file.
std::optional<std::uint64_t> savedCopyNumber(std::string_view text) {
  if (text.empty() || text.size() > kMaxSavedCopyDigits || text.front() == '0') return std::nullopt;
  if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t number = 0;
  std::from_chars(text.data(), text.data() + text.size(), number);
  return number;
}

struct SavedCopy {
  std::uint64_t number;
  fs::path path;  // as found, so that removing it removes that very file
};

// The saved copies beside `file`, oldest first.
std::vector<SavedCopy> savedCopies(const fs::path& file) {
  const std::string prefix = file.filename().string() + std::string(kSavedCopyInfix);
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::vector<SavedCopy> copies;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    if (auto number = savedCopyNumber(std::string_view(name).substr(prefix.size()))) {
      copies.push_back({*number, entry->path()});
    }
  }
  std::ranges::sort(copies, {}, &SavedCopy::number);
  return copies;
}

fs::path savedCopyPath(const fs::path& file, std::uint64_t number) {
  auto path = file;
  path += fmt::format("{}{}", kSavedCopyInfix, number);
  return path;
}

// Renames `from` to `to` unless `to` exists: 0, or the errno of the failure (EEXIST when `to` is
// taken, ENOENT when `from` is gone). Where the no-replace rename is refused (NFS, eCryptfs and
// some FUSE mounts answer EINVAL), `to` is first created empty and exclusively: the plain rename
// that follows can then only replace that placeholder of ours, never a file someone else made.
int renameToFreeName(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno == EEXIST || errno == ENOENT) return errno;
  const int placeholder =
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (placeholder < 0) return errno;
  ::close(placeholder);
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  const int failure = errno;
  // Left behind, the empty placeholder would only count as one more saved copy.
  ::unlink(to.c_str());
  return failure;
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

std::optional<std::string> KeyValueDefaults::string(std::string_view key) const {
  auto stored = value(key);
  if (!stored) return std::nullopt;
  return std::visit(
      Overloaded{
          [](const std::string& text) -> std::optional<std::string> { return text; },
          [](bool) -> std::optional<std::string> { return std::nullopt; },
          [](std::int64_t number) -> std::optional<std::string> { return std::to_string(number); },
          [](double number) -> std::optional<std::string> { return shortestText(number); },
      },
      *stored);
}

std::optional<DefaultsValue> InMemoryDefaults::value(std::string_view key) const {
  auto found = contents_.find(key);
  if (found == contents_.end()) return std::nullopt;
  return found->second;
}

void InMemoryDefaults::setValue(std::string_view key, DefaultsValue value) {
  contents_.insert_or_assign(std::string(key), std::move(value));
}

JsonFileDefaults::JsonFileDefaults(fs::path file)
    : file_(std::move(file)), log_("com.quorvane.app", "defaults") {
  std::optional<std::string> text;
  try {
    text = readFileIfExists(file_, kMaxFileBytes);
  } catch (const std::exception& error) {
    log_.error(fmt::format("cannot read the defaults file, starting empty: {}", error.what()));
    moveAsideBeforeWrite_ = true;
    return;
  }
  if (!text) return;

  nlohmann::json document;
  try {
    document = json::parse(*text);
  } catch (const JsonError& error) {
    log_.error(fmt::format("the defaults file \"{}\" is not valid JSON, starting empty: {}",
                           file_.string(), error.what()));
    moveAsideBeforeWrite_ = true;
    return;
  }
  if (!document.is_object()) {
    log_.error(fmt::format("the defaults file \"{}\" is not a JSON object, starting empty",
                           file_.string()));
    moveAsideBeforeWrite_ = true;
    return;
  }

  for (const auto& [key, member] : document.items()) {
    switch (member.type()) {
      case nlohmann::json::value_t::string:
        contents_.emplace(key, member.get<std::string>());
        break;
      case nlohmann::json::value_t::boolean:
        contents_.emplace(key, member.get<bool>());
        break;
      case nlohmann::json::value_t::number_integer:
        contents_.emplace(key, member.get<std::int64_t>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        // Beyond int64 only a double can hold it.
        if (member.get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          contents_.emplace(key, member.get<std::int64_t>());
        } else {
          contents_.emplace(key, member.get<double>());
        }
        break;
      case nlohmann::json::value_t::number_float:
        contents_.emplace(key, member.get<double>());
        break;
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::object:
      case nlohmann::json::value_t::array:
      case nlohmann::json::value_t::binary:
      case nlohmann::json::value_t::discarded:
        log_.notice(
            fmt::format("ignoring the defaults key \"{}\": its value is no text, "
                        "boolean or number",
                        key));
        otherValues_.emplace(key, json::serialize(member));
        break;
    }
  }
}

std::optional<DefaultsValue> JsonFileDefaults::value(std::string_view key) const {
  auto found = contents_.find(key);
  if (found == contents_.end()) return std::nullopt;
  return found->second;
}

void JsonFileDefaults::setValue(std::string_view key, DefaultsValue value) {
  if (auto reason = unstorable(key, value)) {
    log_.error(fmt::format("refusing the defaults key \"{}\": {}",
                           unicode::toUtf8(unicode::toUtf16(key)), *reason));
    return;
  }
  if (auto other = otherValues_.find(key); other != otherValues_.end()) otherValues_.erase(other);
  contents_.insert_or_assign(std::string(key), std::move(value));
  save();
}

void JsonFileDefaults::save() {
  if (moveAsideBeforeWrite_) {
    // Keep what the user had before replacing it; if it cannot be kept, write nothing.
    const auto aside = moveAside();
    if (!aside) return;
    moveAsideBeforeWrite_ = false;
  }

  nlohmann::json document = nlohmann::json::object();
  for (const auto& [key, text] : otherValues_) document[key] = json::parse(text);
  for (const auto& [key, value] : contents_) {
    std::visit([&document, &key](const auto& stored) { document[key] = stored; }, value);
  }

  try {
    if (auto folder = file_.parent_path(); !folder.empty()) ensurePrivateFolder(folder);
    writeFileAtomically(file_, json::serialize(document, 2) + "\n", 0600);
  } catch (const std::exception& error) {
    log_.error(fmt::format("cannot save the defaults: {}", error.what()));
  }
}

std::optional<fs::path> JsonFileDefaults::moveAside() {
  auto copies = savedCopies(file_);
  std::uint64_t next = copies.empty() ? 1 : copies.back().number + 1;
  for (;; ++next) {
    const auto aside = savedCopyPath(file_, next);
    // Never over an earlier copy, even one another process has just made.
    const int failure = renameToFreeName(file_, aside);
    if (failure == 0) {
      log_.notice(
          fmt::format("moved the unreadable defaults file aside to \"{}\"", aside.string()));
      copies.push_back({next, aside});
      break;
    }
    if (failure == EEXIST) continue;
    if (failure == ENOENT) return aside;  // nothing left to keep
    log_.error(
        fmt::format("cannot move the unreadable defaults file aside to \"{}\", not saving: {}",
                    aside.string(), std::generic_category().message(failure)));
    return std::nullopt;
  }
  // A few copies are kept; the oldest go first.
  const auto aside = copies.back().path;
  while (copies.size() > kKeptUnreadableCopies) {
    const auto oldest = copies.front().path;
    copies.erase(copies.begin());
    std::error_code error;
    if (fs::remove(oldest, error)) {
      log_.notice(fmt::format("removed the oldest saved defaults file \"{}\"", oldest.string()));
    } else if (error) {
      log_.error(fmt::format("cannot remove the old saved defaults file \"{}\": {}",
                             oldest.string(), error.message()));
    }
  }
  return aside;
}

}  // namespace platform
