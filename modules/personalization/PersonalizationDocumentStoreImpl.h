/*
 * Defines the store's members: construction checks the path and loads the document on the calling
 * thread, and every later operation is a job on the store's queue that holds its own shared_ptr to
 * State. Reads copy storedItems on the queue through onQueue. Changes go through changeOnQueue,
 * edit a copy of the list, and pass it to State::commit. commit validates the copy, writes the
 * document, and only then stores the list, so a change that throws leaves storedItems as it was.
 */
#pragma once

// The members of PersonalizationDocumentStore, for the store that instantiates it explicitly.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "modules/personalization/PersonalizationDocumentStore.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/WorkerQueues.h"

namespace quorvane {

namespace personalization {

template <class Result, class Work>
platform::Task<Result> onQueue(std::shared_ptr<platform::WorkerQueue> queue, Work work) {
  // Unlike changeOnQueue, a read does not check for cancellation before it is queued; the job's
  // result is passed through unchanged.
  if constexpr (std::is_void_v<Result>) {
    co_await platform::runOn(std::move(queue), std::move(work));
  } else {
    co_return co_await platform::runOn(std::move(queue), std::move(work));
  }
}

// A change: a caller cancelled before it starts changes nothing and hears CancellationError; once
// handed to the queue, the change runs to its end and its caller waits for its real outcome even
// when cancelled meanwhile, so that a saved change is never reported as one that did not happen.
template <class Result>
platform::Task<Result> changeOnQueue(std::shared_ptr<platform::WorkerQueue> queue,
                                     std::function<Result()> change) {
  co_await platform::checkCancellation();
  // The stop token is ignored, so a stop request cannot interrupt a change that is running.
  std::function<Result(std::stop_token)> work = [change = std::move(change)](std::stop_token) {
    return change();
  };
  auto job = platform::runStoppable(std::move(queue), std::move(work));
  if constexpr (std::is_void_v<Result>) {
    co_await job;
  } else {
    Result result = co_await job;
    co_return result;
  }
}

}  // namespace personalization

template <class Traits>
struct PersonalizationDocumentStore<Traits>::State {
  std::filesystem::path fileURL;
  // writeDocument calls this with the finished temporary file; anything it throws becomes
  // saveFailed in commit.
  personalization::ReplaceFile replaceFile;
  // Touched only by jobs on the store's queue once construction is over.
  std::vector<Item> storedItems;

  // Validates and saves the complete new list, and only then keeps it.
  void commit(std::vector<Item> list);
};

template <class Traits>
void PersonalizationDocumentStore<Traits>::logError(std::string_view text) {
  // A function-local static: one Logger for each Traits, created on the first error and shared by
  // every store of that kind, with thread-safe initialisation.
  static const platform::Logger logger("com.quorvane.app", std::string(Traits::logCategory));
  logger.error(fmt::format("[{}] {}", Traits::logCategory, text));
}

template <class Traits>
PersonalizationDocumentStore<Traits>::PersonalizationDocumentStore(
    std::filesystem::path fileURL, personalization::ReplaceFile replaceFile,
    const personalization::LoadFile& loadFile, std::shared_ptr<platform::WorkerQueue> queue)
    : state_(std::make_shared<State>()), queue_(std::move(queue)) {
  // Checked first, so an empty or relative path never reaches loadFile.
  if (!personalization::isLocalFileLocation(fileURL)) {
    logError("Non-file storage location rejected before loading.");
    throw StorageError::invalidLocation();
  }
  state_->fileURL = std::move(fileURL);
  state_->replaceFile = std::move(replaceFile);
  // Runs before the default queue exists, so a throwing load leaves no store and no worker thread
  // behind.
  state_->storedItems = load(loadFile, state_->fileURL);
  // The worker thread starts only once the store exists.
  if (!queue_) queue_ = std::make_shared<platform::SerialQueue>();
}

template <class Traits>
auto PersonalizationDocumentStore<Traits>::load(const personalization::LoadFile& loadFile,
                                                const std::filesystem::path& fileURL)
    -> std::vector<Item> {
  try {
    std::optional<std::string> bytes = loadFile(fileURL);
    // A missing document gives an empty list; the file is first written by the first successful
    // change.
    if (!bytes) return {};
    personalization::DocumentContents document = personalization::decodedDocument(*bytes);
    std::vector<Item> loaded;
    loaded.reserve(document.items.size());
    for (std::size_t index = 0; index < document.items.size(); ++index) {
      // The label, e.g. "items[2]" for the third element, is passed to fromJson as its `where`
      // argument.
      loaded.push_back(Item::fromJson(document.items[index], fmt::format("items[{}]", index)));
    }
    // The whole document decodes before its version is judged.
    if (document.version != 1) throw StorageError::unsupportedVersion(document.version);
    // Only a ValidationError becomes invalidDocument; any other exception from validated() reaches
    // the catch-all below and becomes loadFailed.
    try {
      return Traits::validated(std::move(loaded));
    } catch (const typename Traits::ValidationError& error) {
      throw StorageError::invalidDocument(error.errorDescription());
    }
  } catch (const StorageError&) {
    logError("Load failed; existing file preserved.");
    throw;
  } catch (...) {
    logError("Load failed; existing file preserved.");
    throw StorageError::loadFailed(personalization::currentExceptionDescription());
  }
}

template <class Traits>
void PersonalizationDocumentStore<Traits>::State::commit(std::vector<Item> list) {
  // Outside the try: a ValidationError reaches the caller unchanged, nothing is written, and only
  // write failures become saveFailed.
  std::vector<Item> valid = Traits::validated(std::move(list));
  try {
    personalization::writeDocument(
        fileURL, Traits::temporaryPrefix,
        [&valid] {
          nlohmann::json array = nlohmann::json::array();
          for (const Item& item : valid) array.push_back(item.toJson());
          return array;
        },
        replaceFile);
  } catch (...) {
    logError("Save failed; prior data retained.");
    throw StorageError::saveFailed(personalization::currentExceptionDescription());
  }
  // Reached only after writeDocument returns.
  storedItems = std::move(valid);
}

template <class Traits>
auto PersonalizationDocumentStore<Traits>::items() const -> platform::Task<std::vector<Item>> {
  // The lambda returns a copy made on the queue, so a caller never reads storedItems while a
  // change is running.
  return personalization::onQueue<std::vector<Item>>(
      queue_, [state = state_] { return state->storedItems; });
}

template <class Traits>
auto PersonalizationDocumentStore<Traits>::snapshot() const -> platform::Task<Snapshot> {
  return personalization::onQueue<Snapshot>(
      queue_, [state = state_] { return Snapshot(state->storedItems); });
}

template <class Traits>
platform::Task<void> PersonalizationDocumentStore<Traits>::add(Item item) {
  return personalization::changeOnQueue<void>(queue_, [state = state_, item = std::move(item)] {
    // The duplicate is reported here, before anything is written; commit's validated() still
    // applies the rest of the rule set.
    for (const Item& stored : state->storedItems) {
      if (stored.id == item.id) throw Traits::ValidationError::duplicateID();
    }
    // Edits a copy, so a failing commit leaves storedItems untouched.
    std::vector<Item> list = state->storedItems;
    list.push_back(item);
    state->commit(std::move(list));
  });
}

template <class Traits>
platform::Task<void> PersonalizationDocumentStore<Traits>::update(Item item) {
  return personalization::changeOnQueue<void>(queue_, [state = state_, item = std::move(item)] {
    std::vector<Item> list = state->storedItems;
    auto found = std::find_if(list.begin(), list.end(),
                              [&](const Item& stored) { return stored.id == item.id; });
    if (found == list.end()) throw Traits::ValidationError::missingItem();
    *found = item;
    state->commit(std::move(list));
  });
}

template <class Traits>
auto PersonalizationDocumentStore<Traits>::deleteItem(platform::Uuid id) -> platform::Task<Item> {
  return personalization::changeOnQueue<Item>(queue_, [state = state_, id] {
    std::vector<Item> list = state->storedItems;
    auto found =
        std::find_if(list.begin(), list.end(), [&](const Item& stored) { return stored.id == id; });
    if (found == list.end()) throw Traits::ValidationError::missingItem();
    // Copied before erase invalidates `found`, and returned only after commit succeeds.
    Item removed = *found;
    list.erase(found);
    state->commit(std::move(list));
    return removed;
  });
}

}  // namespace quorvane
