#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>

#include "platform/foundation/Task.h"

namespace quorvane {

namespace detail {

template <class R>
struct WorkerCallOutcome {
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::exception_ptr error;
};

template <class R>
struct WorkerCallAwaiter {
  std::shared_ptr<platform::WorkerQueue> queue;
  std::function<R(std::stop_token)> work;
  std::shared_ptr<WorkerCallOutcome<R>> outcome = std::make_shared<WorkerCallOutcome<R>>();

  bool await_ready() const noexcept { return false; }

  template <platform::detail::TaskPromise P>
  void await_suspend(std::coroutine_handle<P> frame) {
    platform::detail::TaskRoot* root = frame.promise().root;
    auto main = root->main;  // held weakly, as the foundation's own awaits do
    if (main.expired()) throw platform::CancellationError();  // shutting down
    auto stop = std::make_shared<std::stop_source>();
    // Cancelling the task asks the work to stop; the task still waits for the work to end.
    if (root->cancelled) {
      stop->request_stop();
    } else {
      root->cancelHook = [stop] { stop->request_stop(); };
    }
    auto resume = platform::detail::resumeJob(
        root->shared_from_this(), std::make_shared<platform::detail::Suspension>(), frame);
    queue->submit([work = std::move(work), outcome = outcome, stop, main,
                   resume = std::move(resume)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          work(stop->get_token());
          outcome->value.emplace(true);
        } else {
          outcome->value.emplace(work(stop->get_token()));
        }
      } catch (...) {
        outcome->error = std::current_exception();
      }
      if (auto executor = main.lock()) executor->post(std::move(resume));
    });
  }

  R await_resume() {
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<R>) return std::move(*outcome->value);
  }
};

}  // namespace detail

// co_await callOnWorker(queue, fn): runs fn(stopToken) on `queue` and resumes on the main thread
// with its result or exception once fn has returned. Unlike onBackground(), cancelling the
// awaiting task does not end the wait early: it requests the stop token, and the task resumes
// when fn is done, so the work never outlives the await.
template <class R>
detail::WorkerCallAwaiter<R> callOnWorker(std::shared_ptr<platform::WorkerQueue> queue,
                                          std::function<R(std::stop_token)> work) {
  return detail::WorkerCallAwaiter<R>{std::move(queue), std::move(work)};
}

}  // namespace quorvane
