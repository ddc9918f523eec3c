#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "modules/hotkey/PermissionProvider.h"

namespace quorvane {

// A PermissionProvider whose answers the test sets. Requests wait until answerRequests().
// The state is shared, so a test keeps a handle after the registry has taken the provider.
class FakePermissionProvider final : public PermissionProvider {
 public:
  struct State {
    InputMonitoringStatus status = InputMonitoringStatus::undetermined;
    int statusReads = 0;
    std::vector<std::function<void(InputMonitoringStatus)>> pendingRequests;
  };

  FakePermissionProvider() : state_(std::make_shared<State>()) {}
  explicit FakePermissionProvider(std::shared_ptr<State> state) : state_(std::move(state)) {}

  InputMonitoringStatus currentStatus() const override {
    ++state_->statusReads;
    return state_->status;
  }
  void requestAccess(std::function<void(InputMonitoringStatus)> completion) override {
    state_->pendingRequests.push_back(std::move(completion));
  }

  const std::shared_ptr<State>& state() const { return state_; }

  // Answers every waiting request with `answer`.
  static void answerRequests(State& state, InputMonitoringStatus answer) {
    auto requests = std::move(state.pendingRequests);
    state.pendingRequests.clear();
    for (auto& completion : requests) {
      if (completion) completion(answer);
    }
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvane
