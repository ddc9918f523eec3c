/*
 * Helpers shared by tests. runTask drives one task to its end on a fresh manual executor and hands
 * back its result. TemporaryFolder owns a uniquely named scratch folder for as long as the object
 * lives. readFile, writeFile and permissions read whole files as raw bytes, write them, and report
 * a path's permission bits.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/foundation/ManualExecutor.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/Uuid.h"
#include "platform/foundation/WorkerQueues.h"

namespace quorvane::test {

// Runs `task` to its end on a manual main executor whose background work runs inline; returns
// its value or rethrows its error.
template <class T>
T runTask(platform::Task<T> task) {
  auto executor = std::make_shared<platform::ManualExecutor>();
  auto worker = std::make_shared<platform::InlineWorkerQueue>();
  // The completion callback fills this local, and it is checked only after the executor has gone
  // idle.
  std::optional<platform::TaskOutcome<T>> outcome;
  platform::spawn<T>(
      {executor, worker}, std::move(task),
      [&outcome](platform::TaskOutcome<T> result) { outcome.emplace(std::move(result)); });
  executor->runUntilIdle();
  // If the executor runs out of work before the callback fires, the test fails loudly instead of
  // returning a default value.
  if (!outcome) throw std::logic_error("the task did not finish");
  if (!outcome->has_value()) std::rethrow_exception(outcome->error());
  // `**outcome` unwraps the optional and then the outcome's value; a void task returns nothing.
  if constexpr (!std::is_void_v<T>) return std::move(**outcome);
}

// A fresh folder under the system's temporary folder, removed with its contents at the end.
class TemporaryFolder {
 public:
  // A random UUID in the name keeps test runs from colliding on the same folder.
  TemporaryFolder()
      : path_(std::filesystem::temp_directory_path() /
              ("quorvane-test-" + platform::Uuid::random().uuidString())) {
    std::filesystem::create_directories(path_);
  }
  ~TemporaryFolder() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Copying is deleted so two objects never delete the same folder.
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Binary mode returns bytes unchanged. When the file cannot be opened, nothing is inserted and the
// result is an empty string.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << stream.rdbuf();
  return bytes.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  // Missing parent folders are created first, so writes to new nested paths succeed.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Only the permission bits are kept: a file with mode 0644 yields 0644 (420 decimal). status
// follows symlinks.
inline unsigned permissions(const std::filesystem::path& path) {
  return static_cast<unsigned>(std::filesystem::status(path).permissions() &
                               std::filesystem::perms::mask);
}

}  // namespace quorvane::test
