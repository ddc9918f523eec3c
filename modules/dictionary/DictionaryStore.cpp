#include "modules/dictionary/DictionaryStore.h"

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
  static const platform::Logger instance("com.quorvane.app", "DictionaryStore");
  return instance;
}

std::string normalized(std::string_view text) {
  return unicode::composedNFC(unicode::trimmingSpacesAndLineBreaks(text));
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

nlohmann::json DictionaryStore::Item::toJson() const {
  return nlohmann::json{{"id", id.uuidString()},
                        {"preferred", preferred},
                        {"aliases", aliases},
                        {"isEnabled", isEnabled}};
}

DictionaryStore::Item DictionaryStore::Item::fromJson(const nlohmann::json& value,
                                                      const std::string& where) {
  platform::json::ObjectReader reader(value, where);
  Item item;
  std::string idText = reader.requireString("id");
  auto id = platform::Uuid::parse(idText);
  if (!id) throw platform::JsonError(reader.pathOf("id") + ": expected a UUID");
  item.id = *id;
  item.preferred = reader.requireString("preferred");
  const nlohmann::json& aliases = reader.requireArray("aliases");
  for (std::size_t index = 0; index < aliases.size(); ++index) {
    if (!aliases[index].is_string()) {
      throw platform::JsonError(
          fmt::format("{}[{}]: expected a string", reader.pathOf("aliases"), index));
    }
    item.aliases.push_back(aliases[index].get<std::string>());
  }
  item.isEnabled = reader.requireBool("isEnabled");
  return item;
}

bool operator==(const DictionaryStore::Item& a, const DictionaryStore::Item& b) {
  if (a.id != b.id || a.isEnabled != b.isEnabled || a.aliases.size() != b.aliases.size())
    return false;
  if (!canonicallyEqual(a.preferred, b.preferred)) return false;
  for (std::size_t index = 0; index < a.aliases.size(); ++index) {
    if (!canonicallyEqual(a.aliases[index], b.aliases[index])) return false;
  }
  return true;
}

// Errors

DictionaryStore::ValidationError::ValidationError(Case kind, std::string key)
    : case_(kind), key_(std::move(key)) {
  switch (case_) {
    case Case::duplicateAlias:
      description_ =
          "The alias \u201C" + key_ + "\u201D is already used, including by disabled items.";
      break;
    case Case::emptyPreferred:
      description_ = "Enter a preferred spelling.";
      break;
    case Case::emptyAlias:
      description_ = "Remove empty aliases or enter a spoken alias.";
      break;
    case Case::multilineAlias:
      description_ = "Spoken aliases must fit on one line.";
      break;
    case Case::duplicateID:
      description_ = "This dictionary item already exists.";
      break;
    case Case::missingItem:
      description_ = "This dictionary item no longer exists. Refresh the dictionary.";
      break;
  }
}

DictionaryStore::ValidationError DictionaryStore::ValidationError::duplicateAlias(std::string key) {
  return ValidationError(Case::duplicateAlias, std::move(key));
}

DictionaryStore::StorageError::StorageError(Case kind, std::string message, std::int64_t version)
    : case_(kind), message_(std::move(message)), version_(version) {
  switch (case_) {
    case Case::loadFailed:
      description_ =
          "Dictionary could not be opened. Check dictionary.json and its permissions. " + message_;
      break;
    case Case::saveFailed:
      description_ =
          "Dictionary changes were not saved. Check storage space and folder permissions. " +
          message_;
      break;
    case Case::unsupportedVersion:
      description_ = fmt::format(
          "Dictionary format {} is not supported. Preserve dictionary.json and open it with a "
          "compatible "
          "Quorvane version.",
          version_);
      break;
    case Case::invalidDocument:
      description_ =
          "Dictionary data is invalid. Preserve dictionary.json for recovery. " + message_;
      break;
    case Case::invalidLocation:
      description_ = "Dictionary storage requires a local file URL.";
      break;
  }
}

DictionaryStore::StorageError DictionaryStore::StorageError::loadFailed(std::string message) {
  return StorageError(Case::loadFailed, std::move(message), 0);
}
DictionaryStore::StorageError DictionaryStore::StorageError::saveFailed(std::string message) {
  return StorageError(Case::saveFailed, std::move(message), 0);
}
DictionaryStore::StorageError DictionaryStore::StorageError::unsupportedVersion(
    std::int64_t version) {
  return StorageError(Case::unsupportedVersion, {}, version);
}
DictionaryStore::StorageError DictionaryStore::StorageError::invalidDocument(std::string message) {
  return StorageError(Case::invalidDocument, std::move(message), 0);
}
DictionaryStore::StorageError DictionaryStore::StorageError::invalidLocation() {
  return StorageError(Case::invalidLocation, {}, 0);
}

// Validation

std::vector<DictionaryStore::Item> DictionaryStore::validated(std::vector<Item> items) {
  std::unordered_set<std::string> idsSeen;
  std::unordered_set<std::string> keysSeen;
  for (Item& item : items) {
    if (!idsSeen.insert(item.id.uuidString()).second) throw ValidationError::duplicateID();
    item.preferred = normalized(item.preferred);
    if (item.preferred.empty()) throw ValidationError::emptyPreferred();
    for (std::string& alias : item.aliases) {
      if (unicode::containsLineBreak(alias)) throw ValidationError::multilineAlias();
      std::string normalizedAlias = normalized(alias);
      if (normalizedAlias.empty()) throw ValidationError::emptyAlias();
      std::string key = unicode::comparisonKey(normalizedAlias);
      if (key.empty()) throw ValidationError::emptyAlias();
      if (!keysSeen.insert(key).second) throw ValidationError::duplicateAlias(std::move(key));
      alias = std::move(normalizedAlias);
    }
  }
  return items;
}

// Store

struct DictionaryStore::State {
  std::filesystem::path fileURL;
  ReplaceFile replaceFile;
  // Touched only by jobs on the store's queue once construction is over.
  std::vector<Item> storedItems;

  void commit(std::vector<Item> list);
};

std::filesystem::path DictionaryStore::defaultFileURL() {
  return platform::AppPaths::fromEnvironment().dictionaryFile();
}

void DictionaryStore::replaceByRenaming(const std::filesystem::path& temporary,
                                        const std::filesystem::path& destination) {
  if (::rename(temporary.c_str(), destination.c_str()) != 0)
    throwErrno("The document could not be replaced");
  platform::syncFolder(destination.parent_path());
}

std::optional<std::string> DictionaryStore::readWholeFile(const std::filesystem::path& file) {
  return platform::readFileIfExists(file);
}

DictionaryStore::DictionaryStore(std::filesystem::path fileURL,
                                 std::shared_ptr<platform::WorkerQueue> queue)
    : DictionaryStore(std::move(fileURL), replaceByRenaming, readWholeFile, std::move(queue)) {}

DictionaryStore::DictionaryStore(std::filesystem::path fileURL, ReplaceFile replaceFile,
                                 LoadFile loadFile, std::shared_ptr<platform::WorkerQueue> queue)
    : state_(std::make_shared<State>()), queue_(std::move(queue)) {
  // A relative path would follow the working folder around: only an absolute location counts as
  // a local file.
  if (fileURL.empty() || !fileURL.is_absolute()) {
    logger().error("[DictionaryStore] Non-file storage location rejected before loading.");
    throw StorageError::invalidLocation();
  }
  state_->fileURL = std::move(fileURL);
  state_->replaceFile = std::move(replaceFile);
  state_->storedItems = load(loadFile, state_->fileURL);
  // The worker thread starts only once the store exists.
  if (!queue_) queue_ = std::make_shared<platform::SerialQueue>();
}

std::vector<DictionaryStore::Item> DictionaryStore::load(const LoadFile& loadFile,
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
    logger().error("[DictionaryStore] Load failed; existing file preserved.");
    throw;
  } catch (const std::exception& error) {
    logger().error("[DictionaryStore] Load failed; existing file preserved.");
    throw StorageError::loadFailed(error.what());
  } catch (...) {
    logger().error("[DictionaryStore] Load failed; existing file preserved.");
    throw StorageError::loadFailed("An unknown error occurred.");
  }
}

namespace {

// Pretty-printed with the keys of every object in ascending order (nlohmann's objects are
// ordered maps). Text that is not UTF-8 is refused rather than silently replaced.
std::string encodedDocument(const std::vector<DictionaryStore::Item>& items) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& item : items) array.push_back(item.toJson());
  nlohmann::json document{{"version", 1}, {"items", std::move(array)}};
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::strict) + "\n";
}

}  // namespace

void DictionaryStore::State::commit(std::vector<Item> list) {
  std::vector<Item> valid = validated(std::move(list));
  std::filesystem::path temporary =
      fileURL.parent_path() / (".dictionary-" + platform::Uuid::random().uuidString() + ".tmp");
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
    logger().error("[DictionaryStore] Save failed; prior data retained.");
    throw StorageError::saveFailed(failure);
  }
  storedItems = std::move(valid);
}

platform::Task<std::vector<DictionaryStore::Item>> DictionaryStore::items() const {
  return onQueue<std::vector<Item>>(queue_, [state = state_] { return state->storedItems; });
}

platform::Task<DictionaryStore::Snapshot> DictionaryStore::snapshot() const {
  return onQueue<Snapshot>(queue_, [state = state_] { return Snapshot(state->storedItems); });
}

platform::Task<void> DictionaryStore::add(Item item) {
  return onQueue<void>(queue_, [state = state_, item = std::move(item)] {
    for (const Item& stored : state->storedItems) {
      if (stored.id == item.id) throw ValidationError::duplicateID();
    }
    std::vector<Item> list = state->storedItems;
    list.push_back(item);
    state->commit(std::move(list));
  });
}

platform::Task<void> DictionaryStore::update(Item item) {
  return onQueue<void>(queue_, [state = state_, item = std::move(item)] {
    std::vector<Item> list = state->storedItems;
    auto found = std::find_if(list.begin(), list.end(),
                              [&](const Item& stored) { return stored.id == item.id; });
    if (found == list.end()) throw ValidationError::missingItem();
    *found = item;
    state->commit(std::move(list));
  });
}

platform::Task<DictionaryStore::Item> DictionaryStore::deleteItem(platform::Uuid id) {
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
