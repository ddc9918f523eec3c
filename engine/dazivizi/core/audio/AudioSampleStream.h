#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace dazivizi {

// A stream of sample lists from a producer (its continuation) to one consumer, unbounded: no
// list is ever dropped. It ends when the continuation is finished, with or without an error, or
// when the consumer lets go of it; either way its termination handler runs once, on the thread
// that ended it. Lists yielded after the end are dropped. Thread-safe.
class AudioSampleStream {
  struct State {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::deque<std::vector<float>> lists;
    bool finished = false;
    std::exception_ptr error;
    std::function<void()> onTermination;

    // Ends the stream unless it has ended; runs the handler outside the lock.
    void end(std::exception_ptr failure) {
      std::function<void()> handler;
      {
        std::lock_guard lock(mutex);
        if (finished) return;
        finished = true;
        error = std::move(failure);
        handler = std::move(onTermination);
        onTermination = nullptr;
      }
      ready.notify_all();
      if (handler) handler();
    }
  };

 public:
  // The producer's side.
  class Continuation {
   public:
    void yield(std::vector<float> samples) const {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->finished) return;
        state_->lists.push_back(std::move(samples));
      }
      state_->ready.notify_all();
    }
    // Ends the stream; the consumer receives what was yielded before, then the end or `error`.
    void finish(std::exception_ptr error = nullptr) const { state_->end(std::move(error)); }
    // Runs once when the stream ends; at once when it has ended already.
    void setOnTermination(std::function<void()> handler) const {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->finished) {
          state_->onTermination = std::move(handler);
          return;
        }
      }
      if (handler) handler();
    }

   private:
    friend class AudioSampleStream;
    explicit Continuation(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<AudioSampleStream, Continuation> make() {
    auto state = std::make_shared<State>();
    return {AudioSampleStream(state), Continuation(state)};
  }

  AudioSampleStream(AudioSampleStream&&) = default;
  AudioSampleStream& operator=(AudioSampleStream&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  AudioSampleStream(const AudioSampleStream&) = delete;
  AudioSampleStream& operator=(const AudioSampleStream&) = delete;
  ~AudioSampleStream() { release(); }

  // Waits for the next list. None when the stream has ended (or `stop` was requested); rethrows
  // the error the stream ended with once every list before it has been taken.
  std::optional<std::vector<float>> next(std::stop_token stop = {}) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, stop, [&] { return !state_->lists.empty() || state_->finished; });
    if (!state_->lists.empty()) {
      auto samples = std::move(state_->lists.front());
      state_->lists.pop_front();
      return samples;
    }
    if (state_->finished && state_->error) {
      auto error = std::exchange(state_->error, nullptr);
      std::rethrow_exception(error);
    }
    return std::nullopt;
  }

 private:
  explicit AudioSampleStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void release() {
    if (state_) state_->end(nullptr);
  }

  std::shared_ptr<State> state_;
};

}  // namespace dazivizi
