#pragma once

// Coroutine tasks for main-thread objects.
//
//   Task<int> compute(std::weak_ptr<Owner> owner) {
//     auto value = co_await onBackground([] { return slowWork(); });  // worker, then main thread
//     co_await sleepFor(std::chrono::milliseconds(250));                // main-thread timer
//     auto self = owner.lock();
//     if (!self) co_return 0;                                           // re-check after awaits
//     co_return value;
//   }
//   TaskHandle handle = spawn(environment, compute(weak_from_this()));
//
// A task is lazy: it starts when spawned (on a later turn of the main executor) or when another
// task awaits it (at once). Awaiting a task propagates its result or exception. Cancellation is
// cooperative: TaskHandle::cancel() marks the whole tree of tasks cancelled; a task suspended in
// sleepFor(), onBackground() or runOn() resumes early, and every one of those awaits throws
// CancellationError once the task is cancelled. Between two awaits nothing else runs on the main
// thread. Coroutines are named functions taking their parameters by value; no capturing
// coroutine lambdas, no references held across an await.
//
// g++ 12 miscompiles temporaries with destructors inside a co_await expression, so avoid two
// shapes: a co_await used directly as a condition (`if (co_await isCancelled())`: bind it to a
// local first), and a lambda or std::function with non-trivial captures written inside the
// co_await (`co_await onBackground([text] {...})`): name it as a local first and move it in.

#include <coroutine>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/foundation/Executor.h"

namespace platform {

class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "The task was cancelled."; }
};

// Where tasks run: the main executor, and the worker queue for onBackground().
struct TaskEnvironment {
  std::shared_ptr<MainExecutor> main;
  std::shared_ptr<WorkerQueue> background;
};

template <class T>
class Task;

namespace detail {

void logUnhandledTaskError(std::exception_ptr error);

// Owns a tree's outermost frame on its way to the main thread, where it is destroyed.
struct FrameOwner {
  explicit FrameOwner(std::coroutine_handle<> handle) : frame(handle) {}
  ~FrameOwner() { frame.destroy(); }
  FrameOwner(const FrameOwner&) = delete;
  FrameOwner& operator=(const FrameOwner&) = delete;
  std::coroutine_handle<> frame;
};

// One spawned tree of tasks: owns the outermost coroutine frame and the cancellation state.
// Whoever may still resume the tree (a pending timer, a background completion, the spawn job,
// the TaskHandle) holds it; when the last of them lets go, the frames are destroyed, always on
// the main thread.
class TaskRoot : public std::enable_shared_from_this<TaskRoot> {
 public:
  // Made on the main thread, by spawn().
  explicit TaskRoot(const TaskEnvironment& environment)
      : main(environment.main),
        background(environment.background),
        mainThread(std::this_thread::get_id()) {}
  ~TaskRoot() {
    if (!frame) return;
    if (std::this_thread::get_id() == mainThread) {
      frame.destroy();
      return;
    }
    // The last holder let go on another thread: a background job or a continuation that
    // outlived the tree's other holders. The frames' locals belong to the main thread, so they
    // are destroyed there; once the main executor is gone, never.
    auto owner = std::make_shared<FrameOwner>(frame);
    if (auto executor = main.lock()) {
      executor->post([owner = std::move(owner)] {});
    } else {
      keepForever(std::move(owner));
    }
  }
  TaskRoot(const TaskRoot&) = delete;
  TaskRoot& operator=(const TaskRoot&) = delete;

  void cancel() {
    if (cancelled || finished) return;
    cancelled = true;
    if (auto hook = std::exchange(cancelHook, nullptr)) hook();
  }

  // Held weakly: pending jobs in these queues hold the root, so strong references would keep
  // the queues and the frames alive for ever once nobody drives them.
  std::weak_ptr<MainExecutor> main;
  std::weak_ptr<WorkerQueue> background;
  std::coroutine_handle<> frame;
  std::thread::id mainThread;
  bool cancelled = false;
  bool finished = false;
  // Set by the await the tree is suspended in, when that await can end early on cancellation.
  std::function<void()> cancelHook;
};

struct PromiseBase {
  TaskRoot* root = nullptr;
  std::coroutine_handle<> continuation;
  std::exception_ptr exception;
};

template <class P>
concept TaskPromise = std::is_base_of_v<PromiseBase, P>;

// One suspension that can end by its event or by cancellation, whichever comes first; both
// paths run on the main thread, so a plain flag decides.
struct Suspension {
  bool resumed = false;
};

// Resumes `frame` on the main thread unless the suspension already ended.
inline Job resumeJob(std::shared_ptr<TaskRoot> root, std::shared_ptr<Suspension> suspension,
                     std::coroutine_handle<> frame) {
  return [root = std::move(root), suspension = std::move(suspension), frame] {
    if (suspension->resumed) return;
    suspension->resumed = true;
    root->cancelHook = nullptr;
    frame.resume();
  };
}

inline void installCancelHook(TaskRoot& root, std::shared_ptr<Suspension> suspension,
                              std::coroutine_handle<> frame, TimerHandle timer = {}) {
  std::weak_ptr<TaskRoot> weakRoot = root.weak_from_this();
  root.cancelHook = [weakRoot, suspension, frame, timer]() mutable {
    timer.cancel();
    auto strongRoot = weakRoot.lock();
    if (!strongRoot) return;
    if (auto main = strongRoot->main.lock())
      main->post(resumeJob(std::move(strongRoot), suspension, frame));
  };
}

template <class T>
struct BackgroundResult {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr exception;
};

}  // namespace detail

// The awaitable result of a coroutine. Owns its frame until it completes.
template <class T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(Handle frame) noexcept {
      auto& promise = frame.promise();
      if (promise.continuation) return promise.continuation;
      if (promise.root) {
        promise.root->finished = true;
        promise.root->cancelHook = nullptr;
      }
      return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };

  struct PromiseValue : detail::PromiseBase {
    std::optional<T> value;
    template <class U>
    void return_value(U&& result) {
      value.emplace(std::forward<U>(result));
    }
  };
  struct PromiseVoid : detail::PromiseBase {
    void return_void() {}
  };

  struct promise_type : std::conditional_t<std::is_void_v<T>, PromiseVoid, PromiseValue> {
    Task get_return_object() { return Task(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() { this->exception = std::current_exception(); }
  };

  Task(Task&& other) noexcept : frame_(std::exchange(other.frame_, nullptr)) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (frame_) frame_.destroy();
      frame_ = std::exchange(other.frame_, nullptr);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (frame_) frame_.destroy();
  }

  struct Awaiter {
    Handle frame;
    bool await_ready() const noexcept { return false; }
    template <detail::TaskPromise P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> awaiting) noexcept {
      frame.promise().root = awaiting.promise().root;
      frame.promise().continuation = awaiting;
      return frame;
    }
    T await_resume() {
      auto& promise = frame.promise();
      if (promise.exception) std::rethrow_exception(promise.exception);
      if constexpr (!std::is_void_v<T>) return std::move(*promise.value);
    }
  };

  Awaiter operator co_await() && { return Awaiter{frame_}; }
  Awaiter operator co_await() & { return Awaiter{frame_}; }

  // Gives up ownership of the frame (used by spawn).
  Handle release() { return std::exchange(frame_, nullptr); }

 private:
  explicit Task(Handle frame) : frame_(frame) {}
  Handle frame_;
};

// The spawner's view of a running tree of tasks. Dropping the handle does not cancel the task.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskRoot> root) : root_(std::move(root)) {}

  // Call on the main thread.
  void cancel() {
    if (root_) root_->cancel();
  }
  bool isCancelled() const { return root_ && root_->cancelled; }
  bool isFinished() const { return root_ && root_->finished; }
  explicit operator bool() const { return static_cast<bool>(root_); }

 private:
  std::shared_ptr<detail::TaskRoot> root_;
};

template <class T>
using TaskOutcome = std::expected<T, std::exception_ptr>;

namespace detail {

template <class T>
Task<void> runAndReport(Task<T> task, std::function<void(TaskOutcome<T>)> completion) {
  std::optional<TaskOutcome<T>> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      outcome.emplace();
    } else {
      outcome.emplace(co_await std::move(task));
    }
  } catch (...) {
    outcome.emplace(std::unexpected(std::current_exception()));
  }
  if (completion) {
    completion(std::move(*outcome));
  } else if (!outcome->has_value()) {
    logUnhandledTaskError(outcome->error());
  }
}

}  // namespace detail

// Starts `task` on a later turn of the main executor. `completion`, when given, receives the
// result or the exception on the main thread; without one, an exception other than
// CancellationError is logged.
template <class T>
TaskHandle spawn(const TaskEnvironment& environment, Task<T> task,
                 std::function<void(TaskOutcome<T>)> completion = {}) {
  auto root = std::make_shared<detail::TaskRoot>(environment);
  auto wrapper = detail::runAndReport<T>(std::move(task), std::move(completion));
  auto frame = wrapper.release();
  frame.promise().root = root.get();
  root->frame = frame;
  environment.main->post([root] {
    if (!root->finished) root->frame.resume();
  });
  return TaskHandle(std::move(root));
}

namespace detail {

// Runs `work` on `queue`; the awaiting task resumes on the main thread with its result.
template <class F>
struct OffMainAwaiter {
  using Result = std::invoke_result_t<F&>;

  std::shared_ptr<WorkerQueue> queue;  // null: the environment's background queue
  F work;
  TaskRoot* root = nullptr;
  std::shared_ptr<BackgroundResult<Result>> result = std::make_shared<BackgroundResult<Result>>();

  bool await_ready() const noexcept { return false; }

  template <TaskPromise P>
  bool await_suspend(std::coroutine_handle<P> frame) {
    root = frame.promise().root;
    if (root->cancelled) return false;
    auto target = queue ? queue : root->background.lock();
    if (!target) throw CancellationError();  // the application is shutting down
    auto strongRoot = root->shared_from_this();
    auto suspension = std::make_shared<Suspension>();
    installCancelHook(*root, suspension, frame);
    target->submit([work = std::move(work), result = result, main = root->main,
                    resume = resumeJob(std::move(strongRoot), suspension, frame)]() mutable {
      try {
        if constexpr (std::is_void_v<Result>) {
          work();
          result->value.emplace(true);
        } else {
          result->value.emplace(work());
        }
      } catch (...) {
        result->exception = std::current_exception();
      }
      if (auto executor = main.lock()) executor->post(std::move(resume));
    });
    return true;
  }

  Result await_resume() {
    if (root->cancelled) throw CancellationError();
    if (result->exception) std::rethrow_exception(result->exception);
    if constexpr (!std::is_void_v<Result>) return std::move(*result->value);
  }
};

struct SleepAwaiter {
  Duration delay;
  TaskRoot* root = nullptr;

  bool await_ready() const noexcept { return false; }
  template <TaskPromise P>
  bool await_suspend(std::coroutine_handle<P> frame) {
    root = frame.promise().root;
    if (root->cancelled) return false;
    auto main = root->main.lock();
    if (!main) throw CancellationError();  // the application is shutting down
    auto suspension = std::make_shared<Suspension>();
    auto timer = main->postAfter(delay, resumeJob(root->shared_from_this(), suspension, frame));
    installCancelHook(*root, suspension, frame, timer);
    return true;
  }
  void await_resume() const {
    if (root->cancelled) throw CancellationError();
  }
};

struct CancelledQuery {
  bool cancelled = false;
  bool await_ready() const noexcept { return false; }
  template <TaskPromise P>
  bool await_suspend(std::coroutine_handle<P> frame) noexcept {
    cancelled = frame.promise().root->cancelled;
    return false;
  }
  bool await_resume() const noexcept { return cancelled; }
};

struct CancellationCheck : CancelledQuery {
  void await_resume() const {
    if (cancelled) throw CancellationError();
  }
};

template <class T>
struct ContinuationState {
  std::mutex mutex;
  bool called = false;
};

}  // namespace detail

// co_await onBackground(fn): runs fn on the environment's worker queue and resumes on the main
// thread with its result (or exception). Cancellation resumes at once with CancellationError;
// fn still runs to its end and its result is dropped, so fn must own what it uses.
template <class F>
auto onBackground(F work) {
  return detail::OffMainAwaiter<F>{nullptr, std::move(work)};
}

// co_await runOn(queue, fn): as onBackground, on a queue of the caller's (a store's serial queue).
template <class F>
auto runOn(std::shared_ptr<WorkerQueue> queue, F work) {
  return detail::OffMainAwaiter<F>{std::move(queue), std::move(work)};
}

namespace detail {

// Runs `work(stopToken)` on `queue`; cancelling the awaiting task requests the stop and the task
// resumes only once the work has returned.
template <class R>
struct StoppableAwaiter {
  std::shared_ptr<WorkerQueue> queue;
  std::function<R(std::stop_token)> work;
  std::shared_ptr<BackgroundResult<R>> result = std::make_shared<BackgroundResult<R>>();

  bool await_ready() const noexcept { return false; }

  template <TaskPromise P>
  void await_suspend(std::coroutine_handle<P> frame) {
    TaskRoot* root = frame.promise().root;
    std::weak_ptr<MainExecutor> main = root->main;
    if (main.expired()) throw CancellationError();  // the application is shutting down
    auto stop = std::make_shared<std::stop_source>();
    if (root->cancelled) {
      stop->request_stop();
    } else {
      root->cancelHook = [stop] { stop->request_stop(); };
    }
    auto resume = resumeJob(root->shared_from_this(), std::make_shared<Suspension>(), frame);
    queue->submit([work = std::move(work), result = result, stop, main,
                   resume = std::move(resume)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          work(stop->get_token());
          result->value.emplace(true);
        } else {
          result->value.emplace(work(stop->get_token()));
        }
      } catch (...) {
        result->exception = std::current_exception();
      }
      if (auto executor = main.lock()) executor->post(std::move(resume));
    });
  }

  R await_resume() {
    if (result->exception) std::rethrow_exception(result->exception);
    if constexpr (!std::is_void_v<R>) return std::move(*result->value);
  }
};

}  // namespace detail

// co_await runStoppable<R>(queue, fn): runs fn(stopToken) on `queue` and resumes on the main
// thread with its result or exception once fn has returned. Unlike onBackground(), cancelling
// the awaiting task does not end the wait early: it requests the stop, and the task resumes
// when fn is done, so blocking work (an engine call) never outlives the await.
template <class R>
detail::StoppableAwaiter<R> runStoppable(std::shared_ptr<WorkerQueue> queue,
                                         std::function<R(std::stop_token)> work) {
  return detail::StoppableAwaiter<R>{std::move(queue), std::move(work)};
}

// co_await sleepFor(d): a main-executor timer (virtual in tests). Throws CancellationError when
// the task is cancelled, at once if it already was.
inline detail::SleepAwaiter sleepFor(Duration delay) {
  return detail::SleepAwaiter{delay};
}

// co_await isCancelled(): whether the current task was cancelled.
inline detail::CancelledQuery isCancelled() {
  return {};
}

// co_await checkCancellation(): throws CancellationError when the current task was cancelled.
inline detail::CancellationCheck checkCancellation() {
  return {};
}

// A one-shot callback that resumes a task suspended in withContinuation(), from any thread.
// Calls after the first are ignored. Dropping it uncalled leaves the task suspended until the
// tree is released.
template <class T>
class Continuation {
 public:
  Continuation(std::shared_ptr<detail::TaskRoot> root, std::coroutine_handle<> frame,
               std::shared_ptr<std::optional<T>> slot)
      : root_(std::move(root)),
        frame_(frame),
        slot_(std::move(slot)),
        state_(std::make_shared<detail::ContinuationState<T>>()) {}

  void operator()(T value) const {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->called) return;
      state_->called = true;
      slot_->emplace(std::move(value));
    }
    if (auto main = root_->main.lock()) {
      main->post(detail::resumeJob(root_, std::make_shared<detail::Suspension>(), frame_));
    }
  }

 private:
  std::shared_ptr<detail::TaskRoot> root_;
  std::coroutine_handle<> frame_;
  std::shared_ptr<std::optional<T>> slot_;
  std::shared_ptr<detail::ContinuationState<T>> state_;
};

namespace detail {
template <class T>
struct ContinuationAwaiter {
  std::function<void(Continuation<T>)> start;
  std::shared_ptr<std::optional<T>> slot = std::make_shared<std::optional<T>>();

  bool await_ready() const noexcept { return false; }
  template <TaskPromise P>
  void await_suspend(std::coroutine_handle<P> frame) {
    start(Continuation<T>(frame.promise().root->shared_from_this(), frame, slot));
  }
  T await_resume() { return std::move(**slot); }
};
}  // namespace detail

// co_await withContinuation<T>(start): suspends, calls start(continuation), and resumes on the
// main thread with the value the continuation is called with. Not ended early by cancellation.
template <class T>
detail::ContinuationAwaiter<T> withContinuation(std::function<void(Continuation<T>)> start) {
  return detail::ContinuationAwaiter<T>{std::move(start)};
}

}  // namespace platform
