#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "modules/settings/SettingsStore.h"

namespace quorvane {

// Runs recording retention only at moments its caller declares safe, and holds back what could
// not run yet: each finished recording is queued with the policy its dictation captured, and
// every queued recording is shielded from all deletions (through pendingFileURLs()) until its own
// job has run. The queue lives in memory only. Main-thread object; the operation runs
// synchronously inside process().
class RecordingCleanupCoordinator final {
 public:
  using Policy = SettingsStore::RetentionPolicy;

  // The result of the latest retention run.
  class Outcome {
   public:
    enum class Case { deleted, failed };
    static Outcome deleted(std::int64_t count) { return Outcome(Case::deleted, count, {}); }
    static Outcome failed(std::string message) {
      return Outcome(Case::failed, 0, std::move(message));
    }
    Case kind() const { return case_; }
    // The count of `deleted`; 0 otherwise.
    std::int64_t count() const { return count_; }
    // The message of `failed`; empty otherwise.
    const std::string& message() const { return message_; }
    friend bool operator==(const Outcome&, const Outcome&) = default;

   private:
    Outcome(Case kind, std::int64_t count, std::string message)
        : case_(kind), count_(count), message_(std::move(message)) {}
    Case case_;
    std::int64_t count_;
    std::string message_;
  };

  // Deletes by `policy`: the given recording's retention, then the sweep; returns how many
  // recordings it deleted, or throws.
  using Operation =
      std::function<std::int64_t(Policy policy, const std::optional<std::filesystem::path>& file)>;

  RecordingCleanupCoordinator() = default;
  RecordingCleanupCoordinator(const RecordingCleanupCoordinator&) = delete;
  RecordingCleanupCoordinator& operator=(const RecordingCleanupCoordinator&) = delete;

  // Queues `completedFile` (once, unless the policy is keep); when `canRun`, runs every job queued
  // at this moment, oldest first, and then, unless a file was given and every job succeeded, one
  // run with `policy` and no file. Never throws: errors end up in outcome().
  void process(Policy policy, const std::optional<std::filesystem::path>& completedFile,
               bool canRun, const Operation& operation);

  // One retention run: calls `operation` unless the policy is keep, or deleteAfterTranscription
  // without a file, and records its result in outcome(). Returns whether it was called.
  bool run(Policy policy, const std::optional<std::filesystem::path>& completedFile,
           const std::function<std::int64_t()>& operation);

  const std::optional<Outcome>& outcome() const { return outcome_; }
  // The recordings still waiting for their own job, standardized.
  std::set<std::filesystem::path> pendingFileURLs() const;

  // The user-facing description of a failure of the operation.
  static std::string describe(const std::exception_ptr& error);

 private:
  struct Completion {
    Policy policy;
    std::filesystem::path file;
  };

  std::optional<Outcome> outcome_;
  std::deque<Completion> pending_;
  // Set by run() when the failure can never go away by trying again.
  bool lastFailureIsPermanent_ = false;
};

}  // namespace quorvane
