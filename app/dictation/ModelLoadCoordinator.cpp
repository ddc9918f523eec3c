#include "app/dictation/ModelLoadCoordinator.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include <fmt/format.h>

namespace quorvane {

namespace {

// Whole megabytes (10^6 bytes), rounded.
std::int64_t megabytes(std::int64_t bytes) {
  return (std::max<std::int64_t>(bytes, 0) + 500'000) / 1'000'000;
}

}  // namespace

std::optional<std::string> ModelLoadCoordinator::progressText(
    const std::optional<ModelLoadProgress>& progress) {
  if (!progress) return std::nullopt;
  switch (progress->phase) {
    case ModelLoadProgress::Phase::downloading:
      return fmt::format("Downloading speech model: {} of {} MB",
                         megabytes(progress->completedBytes), megabytes(progress->totalBytes));
    case ModelLoadProgress::Phase::converting:
      return std::string("Converting speech model…");
    case ModelLoadProgress::Phase::loading:
    case ModelLoadProgress::Phase::needsNetwork:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> ModelLoadCoordinator::needsNetworkText(
    const std::optional<ModelLoadProgress>& progress) {
  if (!progress || progress->phase != ModelLoadProgress::Phase::needsNetwork) return std::nullopt;
  return fmt::format(
      "The speech model downloads on first use and needs the network once. Connect and retry, "
      "or put its checkpoint folder (config.json, model.safetensors, tokenizer.json) at {} to "
      "use it offline.",
      progress->checkpointFolder.string());
}

bool ModelLoadCoordinator::canRetry(const TranscriberState& state, bool isBusy) const {
  if (isBusy || retryInFlight_) return false;
  return state.stateCase() == TranscriberState::Case::failed ||
         state.stateCase() == TranscriberState::Case::uninitialized;
}

platform::Task<bool> ModelLoadCoordinator::retry(TranscriberState state, bool isBusy,
                                                 std::function<platform::Task<void>()> operation) {
  if (!canRetry(state, isBusy)) co_return false;
  retryInFlight_ = true;
  std::exception_ptr failure;
  try {
    co_await operation();
  } catch (...) {
    failure = std::current_exception();
  }
  retryInFlight_ = false;
  if (failure) std::rethrow_exception(failure);
  co_return true;
}

}  // namespace quorvane
