/*
 * Turns model-load progress reports into menu and Settings texts and guards retries of the load.
 * Byte counts are shown through megabytes(), which clamps negatives and rounds to the nearest
 * whole megabyte. progressText() covers downloading and converting, and failureText() covers the
 * failures a user can act on; each is absent for other phases. retry() admits a call only through
 * canRetry() and holds retryInFlight_ for as long as the awaited operation runs.
 */
#include "app/dictation/ModelLoadCoordinator.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include <fmt/format.h>

namespace quorvane {

namespace {

// Whole megabytes (10^6 bytes), rounded without adding first, so the largest sizes cannot wrap.
std::uint64_t megabytes(std::uint64_t bytes) {
  // Half a megabyte or more rounds up: 1,499,999 bytes gives 1, and 1,500,000 gives 2. Because
  // nothing is added before dividing, the largest counts cannot wrap.
  return bytes / 1'000'000 + (bytes % 1'000'000 >= 500'000 ? 1 : 0);
}

std::uint64_t megabytes(std::int64_t bytes) {
  // Negative signed counts are shown as zero, so -5 bytes becomes 0 MB.
  return megabytes(static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0)));
}

}  // namespace

std::optional<std::string> ModelLoadCoordinator::progressText(
    const std::optional<ModelLoadProgress>& progress) {
  if (!progress) return std::nullopt;
  // Only downloading and converting have a progress text; the failure phases are worded by
  // failureText() instead.
  switch (progress->phase) {
    case ModelLoadProgress::Phase::downloading:
      return fmt::format("Downloading speech model: {} of {} MB",
                         megabytes(progress->completedBytes), megabytes(progress->totalBytes));
    case ModelLoadProgress::Phase::converting:
      return std::string("Converting speech model…");
    case ModelLoadProgress::Phase::loading:
    case ModelLoadProgress::Phase::needsNetwork:
    case ModelLoadProgress::Phase::notEnoughSpace:
    case ModelLoadProgress::Phase::hubFailed:
    case ModelLoadProgress::Phase::transferFailed:
      return std::nullopt;
  }
  // This covers a phase value outside the listed enumerators.
  return std::nullopt;
}

std::optional<std::string> ModelLoadCoordinator::failureText(
    const std::optional<ModelLoadProgress>& progress) {
  if (!progress) return std::nullopt;
  switch (progress->phase) {
    case ModelLoadProgress::Phase::needsNetwork:
      return fmt::format(
          "The speech model downloads on first use and needs the network once. Connect and "
          "retry, or put its checkpoint folder (config.json, model.safetensors, tokenizer.json) "
          "at {} to use it offline.",
          progress->checkpointFolder.string());
    case ModelLoadProgress::Phase::notEnoughSpace:
      return fmt::format(
          "Not enough free disk space for the speech model: it needs {} MB in {} and {} MB are "
          "free. Free some space and retry.",
          megabytes(progress->neededBytes), progress->checkpointFolder.string(),
          megabytes(progress->freeBytes));
    case ModelLoadProgress::Phase::hubFailed:
      // With a status code the text quotes it; without one, the hub's answer could not be read at
      // all.
      if (progress->httpStatus) {
        return fmt::format(
            "The model hub answered with an error (HTTP {}) while downloading the speech model. "
            "Retry later.",
            *progress->httpStatus);
      }
      return std::string(
          "The model hub's answer could not be read while downloading the speech model. Retry "
          "later.");
    case ModelLoadProgress::Phase::transferFailed:
      return std::string(
          "The speech model's download was cut off before it was complete. Retry to download "
          "it again.");
    case ModelLoadProgress::Phase::downloading:
    case ModelLoadProgress::Phase::converting:
    case ModelLoadProgress::Phase::loading:
      return std::nullopt;
  }
  return std::nullopt;
}

bool ModelLoadCoordinator::canRetry(const TranscriberState& state, bool isBusy) const {
  // A busy dictation or a retry already running refuses, whatever the state.
  if (isBusy || retryInFlight_) return false;
  return state.stateCase() == TranscriberState::Case::failed ||
         state.stateCase() == TranscriberState::Case::uninitialized;
}

platform::Task<bool> ModelLoadCoordinator::retry(TranscriberState state, bool isBusy,
                                                 std::function<platform::Task<void>()> operation) {
  if (!canRetry(state, isBusy)) co_return false;
  // This is set before the first suspension, so a second retry() made while `operation` awaits is
  // refused by canRetry().
  retryInFlight_ = true;
  std::exception_ptr failure;
  try {
    co_await operation();
  } catch (...) {
    // The failure is held rather than rethrown here, so the flag is cleared before it is passed
    // on.
    failure = std::current_exception();
  }
  retryInFlight_ = false;
  if (failure) std::rethrow_exception(failure);
  co_return true;
}

}  // namespace quorvane
