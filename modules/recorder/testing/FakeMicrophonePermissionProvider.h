#pragma once

#include <functional>
#include <memory>

#include "modules/recorder/MicrophonePermissionProvider.h"
#include "platform/foundation/Executor.h"

namespace quorvane::testing {

// A permission held in memory. A request answers `requestAnswer` on a later turn of the main
// executor and, like the system, keeps it as the new status.
class FakeMicrophonePermissionProvider final : public MicrophonePermissionProvider {
 public:
  explicit FakeMicrophonePermissionProvider(
      std::shared_ptr<platform::MainExecutor> main,
      MicrophonePermissionStatus initial = MicrophonePermissionStatus::granted)
      : main_(std::move(main)), state_(std::make_shared<State>(State{initial, nullptr})) {}

  void setStatus(MicrophonePermissionStatus status) { state_->status = status; }
  // An input came or went: the observer hears of it on a later turn.
  void announceChange() {
    main_->post([state = state_] {
      if (state->onChange) state->onChange();
    });
  }
  MicrophonePermissionStatus requestAnswer = MicrophonePermissionStatus::granted;
  int requestCount = 0;

  MicrophonePermissionStatus currentStatus() const override { return state_->status; }
  void requestAccess(std::function<void(MicrophonePermissionStatus)> completion) override {
    ++requestCount;
    main_->post([state = state_, answer = requestAnswer, completion = std::move(completion)] {
      state->status = answer;
      if (completion) completion(answer);
    });
  }
  void observeChanges(std::function<void()> onChange) override {
    state_->onChange = std::move(onChange);
  }

 private:
  struct State {
    MicrophonePermissionStatus status;
    std::function<void()> onChange;
  };
  std::shared_ptr<platform::MainExecutor> main_;
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::testing
