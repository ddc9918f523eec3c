#include "app/dictation/ModelLoadCoordinator.h"

#include <exception>

namespace quorvane {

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
