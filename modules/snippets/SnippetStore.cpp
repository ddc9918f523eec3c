#include "modules/snippets/SnippetStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "platform/foundation/AppPaths.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/StrictJson.h"
#include "platform/foundation/TextMatching.h"
#include "platform/foundation/WorkerQueues.h"

namespace quorvane {

namespace unicode = platform::unicode;

namespace {

const platform::Logger& logger() {
  static const platform::Logger instance("com.quorvane.app", "SnippetStore");
  return instance;
}

std::string normalized(std::string_view text) {
  return unicode::composedNFC(unicode::collapsingSpacesAndLineBreaks(text));
}

bool canonicallyEqual(const std::string& a, const std::string& b) {
  return a == b || unicode::composedNFC(a) == unicode::composedNFC(b);
}

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Creates `folder` and every missing folder above it, asking for 0700; folders that exist keep
// their permissions.
void createFolders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) throwErrno("The folder " + partial.string() + " could not be created");
    struct stat info {};
    if (::stat(partial.c_str(), &info) != 0)
      throwErrno("The folder " + partial.string() + " is unavailable");
    if (!S_ISDIR(info.st_mode)) {
      throw std::system_error(ENOTDIR, std::generic_category(),
                              "The folder " + partial.string() + " could not be created");
    }
  }
}

void writeAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throwErrno("The temporary file could not be written");
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

template <class Result, class Work>
platform::Task<Result> onQueue(std::shared_ptr<platform::WorkerQueue> queue, Work work) {
  if constexpr (std::is_void_v<Result>) {
    co_await platform::runOn(std::move(queue), std::move(work));
  } else {
    co_return co_await platform::runOn(std::move(queue), std::move(work));
  }
}

}  // namespace

// Item

nlohmann::json SnippetStore::Item::toJson() const {
  return nlohmann::json{{"id", id.uuidString()},
                        {"trigger", trigger},
                        {"replacement", replacement},
                        {"isEnabled", isEnabled}};
}

SnippetStore::Item SnippetStore::Item::fromJson(const nlohmann::json& value,
                                                const std::string& where) {
  platform::json::ObjectReader reader(value, where);
  Item item;
  std::string idText = reader.requireString("id");
  auto id = platform::Uuid::parse(idText);
  if (!id) throw platform::JsonError(reader.pathOf("id") + ": expected a UUID");
  item.id = *id;
  item.trigger = reader.requireString("trigger");
  item.replacement = reader.requireString("replacement");
  item.isEnabled = reader.requireBool("isEnabled");
  return item;
}

bool operator==(const SnippetStore::Item& a, const SnippetStore::Item& b) {
  return a.id == b.id && a.isEnabled == b.isEnabled && canonicallyEqual(a.trigger, b.trigger) &&
         canonicallyEqual(a.replacement, b.replacement);
}

// Errors

SnippetStore::ValidationError::ValidationError(Case kind, std::string key)
    : case_(kind), key_(std::move(key)) {
  switch (case_) {
    case Case::duplicateTrigger:
      description_ =
          "The trigger \u201C" + key_ + "\u201D is already used, including by disabled snippets.";
      break;
    case Case::emptyTrigger:
      description_ =
          "Enter a spoken trigger containing more than whitespace or a sentence terminator.";
      break;
    case Case::multilineTrigger:
      description_ = "Spoken triggers must fit on one line.";
      break;
    case Case::duplicateID:
      description_ = "This snippet already exists.";
      break;
    case Case::missingItem:
      description_ = "This snippet no longer exists. Refresh the snippets list.";
      break;
  }
}

SnippetStore::ValidationError SnippetStore::ValidationError::duplicateTrigger(std::string key) {
  return ValidationError(Case::duplicateTrigger, std::move(key));
}

SnippetStore::StorageError::StorageError(Case kind, std::string message, std::int64_t version)
    : case_(kind), message_(std::move(message)), version_(version) {
  switch (case_) {
    case Case::loadFailed:
      description_ =
          "Snippets could not be opened. Check snippets.json and its permissions. " + message_;
      break;
    case Case::saveFailed:
      description_ =
          "Snippet changes were not saved. Check storage space and folder permissions. " + message_;
      break;
    case Case::unsupportedVersion:
      description_ = fmt::format(
          "Snippet format {} is not supported. Preserve snippets.json and open it with a "
          "compatible "
          "Quorvane version.",
          version_);
      break;
    case Case::invalidDocument:
      description_ = "Snippet data is invalid. Preserve snippets.json for recovery. " + message_;
      break;
    case Case::invalidLocation:
      description_ = "Snippet storage requires a local file URL.";
      break;
  }
}

SnippetStore::StorageError SnippetStore::StorageError::loadFailed(std::string message) {
  return StorageError(Case::loadFailed, std::move(message), 0);
}
SnippetStore::StorageError SnippetStore::StorageError::saveFailed(std::string message) {
  return StorageError(Case::saveFailed, std::move(message), 0);
}
SnippetStore::StorageError SnippetStore::StorageError::unsupportedVersion(std::int64_t version) {
  return StorageError(Case::unsupportedVersion, {}, version);
}
SnippetStore::StorageError SnippetStore::StorageError::invalidDocument(std::string message) {
  return StorageError(Case::invalidDocument, std::move(message), 0);
}
SnippetStore::StorageError SnippetStore::StorageError::invalidLocation() {
  return StorageError(Case::invalidLocation, {}, 0);
}

// Validation

std::vector<SnippetStore::Item> SnippetStore::validated(std::vector<Item> items) {
  std::unordered_set<std::string> idsSeen;
  std::unordered_set<std::string> keysSeen;
  for (Item& item : items) {
    if (!idsSeen.insert(item.id.uuidString()).second) throw ValidationError::duplicateID();
    if (unicode::containsLineBreak(item.trigger)) throw ValidationError::multilineTrigger();
    item.trigger = normalized(item.trigger);
    std::string key = Snapshot::comparisonKey(item.trigger);
    if (key.empty()) throw ValidationError::emptyTrigger();
    if (!keysSeen.insert(key).second) throw ValidationError::duplicateTrigger(std::move(key));
  }
  return items;
}

std::string SnippetStore::Snapshot::comparisonKey(std::string_view text) {
  std::string trimmed = normalized(text);
  std::string_view last = unicode::lastGrapheme(trimmed);
  if (last == "." || last == "!" || last == "?") {
    trimmed = unicode::trimmingSpacesAndLineBreaks(
        std::string_view(trimmed).substr(0, trimmed.size() - 1));
  }
  return unicode::comparisonKey(trimmed);
}

// Store

struct SnippetStore::State {
  std::filesystem::path fileURL;
  ReplaceFile replaceFile;
  // Touched only by jobs on the store's queue once construction is over.
  std::vector<Item> storedItems;

  void commit(std::vector<Item> list);
};

std::filesystem::path SnippetStore::defaultFileURL() {
  return platform::AppPaths::fromEnvironment().snippetsFile();
}

void SnippetStore::replaceByRenaming(const std::filesystem::path& temporary,
                                     const std::filesystem::path& destination) {
  if (::rename(temporary.c_str(), destination.c_str()) != 0)
    throwErrno("The document could not be replaced");
  platform::syncFolder(destination.parent_path());
}

std::optional<std::string> SnippetStore::readWholeFile(const std::filesystem::path& file) {
  return platform::readFileIfExists(file);
}

SnippetStore::SnippetStore(std::filesystem::path fileURL,
                           std::shared_ptr<platform::WorkerQueue> queue)
    : SnippetStore(std::move(fileURL), replaceByRenaming, readWholeFile, std::move(queue)) {}

SnippetStore::SnippetStore(std::filesystem::path fileURL, ReplaceFile replaceFile,
                           LoadFile loadFile, std::shared_ptr<platform::WorkerQueue> queue)
    : state_(std::make_shared<State>()), queue_(std::move(queue)) {
  // A relative path would follow the working folder around: only an absolute location counts as
  // a local file.
  if (fileURL.empty() || !fileURL.is_absolute()) {
    logger().error("[SnippetStore] Non-file storage location rejected before loading.");
    throw StorageError::invalidLocation();
  }
  state_->fileURL = std::move(fileURL);
  state_->replaceFile = std::move(replaceFile);
  state_->storedItems = load(loadFile, state_->fileURL);
  // The worker thread starts only once the store exists.
  if (!queue_) queue_ = std::make_shared<platform::SerialQueue>();
}

std::vector<SnippetStore::Item> SnippetStore::load(const LoadFile& loadFile,
                                                   const std::filesystem::path& fileURL) {
  try {
    std::optional<std::string> bytes = loadFile(fileURL);
    if (!bytes) return {};
    nlohmann::json document = platform::json::parse(*bytes);
    platform::json::ObjectReader reader(document, "");
    std::int64_t version = reader.requireInteger("version");
    const nlohmann::json& itemValues = reader.requireArray("items");
    std::vector<Item> loaded;
    loaded.reserve(itemValues.size());
    for (std::size_t index = 0; index < itemValues.size(); ++index) {
      loaded.push_back(Item::fromJson(itemValues[index], fmt::format("items[{}]", index)));
    }
    if (version != 1) throw StorageError::unsupportedVersion(version);
    try {
      return validated(std::move(loaded));
    } catch (const ValidationError& error) {
      throw StorageError::invalidDocument(error.errorDescription());
    }
  } catch (const StorageError&) {
    logger().error("[SnippetStore] Load failed; existing file preserved.");
    throw;
  } catch (const std::exception& error) {
    logger().error("[SnippetStore] Load failed; existing file preserved.");
    throw StorageError::loadFailed(error.what());
  } catch (...) {
    logger().error("[SnippetStore] Load failed; existing file preserved.");
    throw StorageError::loadFailed("An unknown error occurred.");
  }
}

namespace {

// Pretty-printed with the keys of every object in ascending order (nlohmann's objects are
// ordered maps). Text that is not UTF-8 is refused rather than silently replaced.
std::string encodedDocument(const std::vector<SnippetStore::Item>& items) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& item : items) array.push_back(item.toJson());
  nlohmann::json document{{"version", 1}, {"items", std::move(array)}};
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
}

}  // namespace

void SnippetStore::State::commit(std::vector<Item> list) {
  std::vector<Item> valid = validated(std::move(list));
  std::filesystem::path temporary =
      fileURL.parent_path() / (".snippets-" + platform::Uuid::random().uuidString() + ".tmp");
  int descriptor = -1;
  bool created = false;
  auto cleanUp = [&] {
    if (created) ::unlink(temporary.c_str());
    if (descriptor >= 0) ::close(std::exchange(descriptor, -1));
  };
  std::string failure;
  try {
    createFolders(fileURL.parent_path());
    std::string bytes = encodedDocument(valid);
    descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor < 0) throwErrno("The temporary file could not be created");
    created = true;
    // The mode passed to open() is narrowed by the umask; the document is 0600 whatever it is.
    if (::fchmod(descriptor, 0600) != 0) throwErrno("The temporary file could not be protected");
    writeAll(descriptor, bytes);
    if (::fsync(descriptor) != 0) throwErrno("The temporary file could not be synchronized");
    if (::close(std::exchange(descriptor, -1)) != 0)
      throwErrno("The temporary file could not be closed");
    replaceFile(temporary, fileURL);
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "An unknown error occurred.";
  }
  cleanUp();
  if (!failure.empty()) {
    logger().error("[SnippetStore] Save failed; prior data retained.");
    throw StorageError::saveFailed(failure);
  }
  storedItems = std::move(valid);
}

platform::Task<std::vector<SnippetStore::Item>> SnippetStore::items() const {
  return onQueue<std::vector<Item>>(queue_, [state = state_] { return state->storedItems; });
}

platform::Task<SnippetStore::Snapshot> SnippetStore::snapshot() const {
  return onQueue<Snapshot>(queue_, [state = state_] { return Snapshot(state->storedItems); });
}

platform::Task<void> SnippetStore::add(Item item) {
  return onQueue<void>(queue_, [state = state_, item = std::move(item)] {
    for (const Item& stored : state->storedItems) {
      if (stored.id == item.id) throw ValidationError::duplicateID();
    }
    std::vector<Item> list = state->storedItems;
    list.push_back(item);
    state->commit(std::move(list));
  });
}

platform::Task<void> SnippetStore::update(Item item) {
  return onQueue<void>(queue_, [state = state_, item = std::move(item)] {
    std::vector<Item> list = state->storedItems;
    auto found = std::find_if(list.begin(), list.end(),
                              [&](const Item& stored) { return stored.id == item.id; });
    if (found == list.end()) throw ValidationError::missingItem();
    *found = item;
    state->commit(std::move(list));
  });
}

platform::Task<SnippetStore::Item> SnippetStore::deleteItem(platform::Uuid id) {
  return onQueue<Item>(queue_, [state = state_, id] {
    std::vector<Item> list = state->storedItems;
    auto found =
        std::find_if(list.begin(), list.end(), [&](const Item& stored) { return stored.id == id; });
    if (found == list.end()) throw ValidationError::missingItem();
    Item removed = *found;
    list.erase(found);
    state->commit(std::move(list));
    return removed;
  });
}

}  // namespace quorvane
