#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "platform/foundation/Logger.h"
#include "platform/foundation/WorkerQueues.h"
#include "platform/foundation/testing/ErrorTesting.h"
#include "platform/foundation/testing/TemporaryFolder.h"

namespace quorvane::testing {

// A fixture for a personalization document store (DictionaryStore, SnippetStore): its document at
// `location` in a fresh folder, its operations run inline, its log lines captured.
template <class Store>
struct PersonalizationStoreTest : ::testing::Test {
  explicit PersonalizationStoreTest(const std::filesystem::path& location)
      : file(root / location), folder(file.parent_path()) {}

  platform::testing::TemporaryFolder root;
  std::filesystem::path file;
  std::filesystem::path folder;
  std::shared_ptr<platform::WorkerQueue> queue = std::make_shared<platform::InlineWorkerQueue>();
  platform::ScopedLogCapture log;

  std::shared_ptr<Store> open(typename Store::ReplaceFile replace = Store::replaceByRenaming) {
    return std::make_shared<Store>(file, std::move(replace), Store::readWholeFile, queue);
  }

  typename Store::StorageError openFails() {
    return platform::testing::expectThrow<typename Store::StorageError>([&] { open(); });
  }

  // The names in the document's folder, sorted.
  std::vector<std::filesystem::path> folderEntries() const {
    std::vector<std::filesystem::path> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace quorvane::testing
