/*
 * Implements the cleanup queue. process() first enqueues the finished recording, standardized and
 * deduplicated by path, unless the policy keeps recordings. When allowed, it drains a snapshot of
 * the queue through run(), requeues non-permanent failures at the back, and ends with a sweep when
 * needed. run() is the only place that calls the operation, and it turns every exception into an
 * Outcome. process() therefore reads results only from outcome_ and lastFailureIsPermanent_, which
 * run() sets on each call.
 */
#include "app/history/RecordingCleanupCoordinator.h"

#include <algorithm>
#include <system_error>

#include "modules/settings/RecordingRetention.h"

namespace quorvane {

namespace fs = std::filesystem;

void RecordingCleanupCoordinator::process(Policy policy,
                                          const std::optional<fs::path>& completedFile, bool canRun,
                                          const Operation& operation) {
  if (completedFile && policy != Policy::keep) {
    // Standardizing lets a second spelling of the same path match the queued job and the paths
    // returned by pendingFileURLs().
    fs::path file = RecordingRetention::standardized(*completedFile);
    const bool queued = std::any_of(pending_.begin(), pending_.end(),
                                    [&](const Completion& job) { return job.file == file; });
    if (!queued) pending_.push_back({policy, std::move(file)});
  }
  if (!canRun) return;

  std::optional<std::string> firstFailure;
  // Counting down from the size taken at the start means jobs requeued in this pass are not
  // retried until the next process() call.
  for (auto jobs = pending_.size(); jobs > 0; --jobs) {
    Completion job = std::move(pending_.front());
    pending_.pop_front();
    run(job.policy, job.file, [&] { return operation(job.policy, job.file); });
    if (outcome_ && outcome_->kind() == Outcome::Case::failed) {
      // Only the first failure message is kept; it is reported after the sweep.
      if (!firstFailure) firstFailure = outcome_->message();
      // A refused recording stays refused; keeping it would fail every later run and hold back
      // the sweep for good.
      if (!lastFailureIsPermanent_) pending_.push_back(std::move(job));
    }
  }
  // The sweep still runs after a failed job: the failed recordings are queued again and so
  // protected from it.
  if (!completedFile || firstFailure) {
    // A successful file job's operation already includes the sweep, so a separate sweep runs only
    // without a file or after a failure. run() still skips it for deleteAfterTranscription.
    run(policy, std::nullopt, [&] { return operation(policy, std::nullopt); });
  }
  // Set after the sweep so a successful sweep cannot hide a job failure: a job failing with "disk
  // full" and a sweep deleting 3 still leave failed("disk full").
  if (firstFailure) outcome_ = Outcome::failed(*firstFailure);
}

bool RecordingCleanupCoordinator::run(Policy policy, const std::optional<fs::path>& completedFile,
                                      const std::function<std::int64_t()>& operation) {
  if (policy == Policy::keep) return false;
  if (policy == Policy::deleteAfterTranscription && !completedFile) return false;
  // Reset so that a success or an ordinary error never carries over a permanent flag from an
  // earlier run.
  lastFailureIsPermanent_ = false;
  try {
    outcome_ = Outcome::deleted(operation());
  } catch (const SettingsStore::RetentionError& error) {
    // Only unsafeRecording counts as permanent; every other retention error is queued again.
    lastFailureIsPermanent_ = error.kind() == SettingsStore::RetentionError::Case::unsafeRecording;
    outcome_ = Outcome::failed(error.description());
  } catch (...) {
    outcome_ = Outcome::failed(describe(std::current_exception()));
  }
  // True even when the operation threw; the failure is in outcome_.
  return true;
}

std::set<fs::path> RecordingCleanupCoordinator::pendingFileURLs() const {
  std::set<fs::path> files;
  for (const auto& job : pending_) files.insert(job.file);
  return files;
}

std::string RecordingCleanupCoordinator::describe(const std::exception_ptr& error) {
  try {
    // Rethrowing lets the handlers match in order: retention errors, then filesystem errors, then
    // any std::exception, and finally a generic sentence.
    std::rethrow_exception(error);
  } catch (const SettingsStore::RetentionError& retention) {
    return retention.description();
  } catch (const fs::filesystem_error& failure) {
    // The system's sentence for the error, with the file it concerns.
    std::string message = failure.code().message();
    // Only the file name is appended, so a failure on /rec/a.wav reads as the system message
    // followed by ": a.wav".
    if (!failure.path1().empty()) message += ": " + failure.path1().filename().string();
    return message;
  } catch (const std::exception& other) {
    return other.what();
  } catch (...) {
    return "Recording cleanup failed.";
  }
}

}  // namespace quorvane
