/*
 * Runs PulseAudio's threaded main loop and turns its asynchronous calls into bounded blocking
 * ones. The caller holds the loop lock and starts a request; waitUntil then sleeps on the loop
 * until a callback's signal() makes the predicate true or a timer on the same loop fires.
 * context() connects on demand and reconnects whenever the cached context is no longer ready.
 * complete(), sources() and defaultSourceName() build on both.
 */
#include "modules/recorder/linux/PulseAudioConnection.h"

#include <pulse/pulseaudio.h>

#include <stdexcept>

namespace quorvane {

PulseAudioConnection::PulseAudioConnection(std::chrono::milliseconds timeout) : timeout_(timeout) {
  mainloop_ = pa_threaded_mainloop_new();
  if (mainloop_ == nullptr) throw std::runtime_error("cannot make the PulseAudio main loop");
  // The destructor does not run when the constructor throws, so the loop is freed here.
  if (pa_threaded_mainloop_start(mainloop_) < 0) {
    pa_threaded_mainloop_free(mainloop_);
    throw std::runtime_error("cannot start the PulseAudio main loop");
  }
}

PulseAudioConnection::~PulseAudioConnection() {
  {
    // The context is dropped with the lock held and before the loop stops, while its thread can
    // still run callbacks.
    Lock lock(*this);
    dropContext();
  }
  // The inner scope has already released the lock, which must not be held while the loop thread is
  // stopped.
  pa_threaded_mainloop_stop(mainloop_);
  pa_threaded_mainloop_free(mainloop_);
}

PulseAudioConnection::Lock::Lock(PulseAudioConnection& connection) : connection_(connection) {
  pa_threaded_mainloop_lock(connection_.mainloop_);
}

PulseAudioConnection::Lock::~Lock() {
  pa_threaded_mainloop_unlock(connection_.mainloop_);
}

void PulseAudioConnection::signal() {
  // Passing 0 means the signalling callback does not wait for the woken thread to accept.
  pa_threaded_mainloop_signal(mainloop_, 0);
}

void PulseAudioConnection::dropContext() {
  if (context_ == nullptr) return;
  // The callback is detached first, so disconnecting no longer calls signal() on this object.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

pa_context* PulseAudioConnection::context(Lock& lock) {
  // Only a ready context is reused; a connecting, failed or terminated one is discarded and
  // rebuilt.
  if (context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
  dropContext();

  context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "Quorvane");
  if (context_ == nullptr) return nullptr;
  pa_context_set_state_callback(
      context_, [](pa_context*, void* self) { static_cast<PulseAudioConnection*>(self)->signal(); },
      this);
  // A null server means the default server.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    dropContext();
    return nullptr;
  }
  // A failed or terminated state also satisfies the predicate, so a refused connection ends the
  // wait early instead of at the timeout.
  const bool settled = waitUntil(lock, [this] {
    const auto state = pa_context_get_state(context_);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  // Whether it timed out or failed, the context is dropped, and the next call tries again from
  // scratch.
  if (!settled || pa_context_get_state(context_) != PA_CONTEXT_READY) {
    dropContext();
    return nullptr;
  }
  return context_;
}

bool PulseAudioConnection::waitUntil(Lock&, const std::function<bool()>& done) {
  // Returns at once when the predicate already holds, without arming a timer.
  if (done()) return true;
  // The alarm lives in this stack frame, which is why its timer is freed before returning.
  struct Alarm {
    PulseAudioConnection* connection;
    bool rang = false;
  } alarm{this};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
  timeval deadline{};
  pa_gettimeofday(&deadline);
  // The deadline is now plus the timeout; the default 5000 ms adds 5,000,000 µs.
  pa_timeval_add(&deadline, static_cast<pa_usec_t>(timeout_.count()) * PA_USEC_PER_MSEC);
  pa_time_event* event = api->time_new(
      api, &deadline,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        auto* alarm = static_cast<Alarm*>(userdata);
        alarm->rang = true;
        alarm->connection->signal();
      },
      &alarm);
  while (!done() && !alarm.rang) pa_threaded_mainloop_wait(mainloop_);
  api->time_free(event);
  // Evaluated once more after the timer is freed, so a state that settled just as the alarm rang
  // still counts.
  return done();
}

bool PulseAudioConnection::complete(Lock& lock, pa_operation* operation) {
  if (operation == nullptr) return false;
  pa_operation_set_state_callback(
      operation,
      [](pa_operation*, void* self) { static_cast<PulseAudioConnection*>(self)->signal(); }, this);
  const bool finished = waitUntil(
      lock, [operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
  // Cancelling stops the callback from running after return, when the caller's result variable it
  // writes into is gone.
  if (!finished) pa_operation_cancel(operation);
  // A cancelled or timed-out operation reports false.
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_set_state_callback(operation, nullptr, nullptr);
  pa_operation_unref(operation);
  return done;
}

std::optional<std::vector<PulseAudioConnection::Source>> PulseAudioConnection::sources(Lock& lock) {
  pa_context* ready = context(lock);
  if (ready == nullptr) return std::nullopt;
  std::vector<Source> found;
  pa_operation* operation = pa_context_get_source_info_list(
      ready,
      [](pa_context*, const pa_source_info* info, int last, void* userdata) {
        // The callback runs once per source and then once more with last set and no info; that
        // final call, and an error call, add nothing.
        if (last != 0 || info == nullptr) return;
        static_cast<std::vector<Source>*>(userdata)->push_back(
            Source{info->name != nullptr ? info->name : "",
                   info->description != nullptr ? info->description : "",
                   info->monitor_of_sink != PA_INVALID_INDEX,
                   static_cast<double>(info->sample_spec.rate), info->sample_spec.channels});
      },
      &found);
  // On failure or timeout, the partial list is discarded.
  if (!complete(lock, operation)) return std::nullopt;
  return found;
}

std::optional<std::string> PulseAudioConnection::defaultSourceName(Lock& lock) {
  pa_context* ready = context(lock);
  if (ready == nullptr) return std::nullopt;
  std::optional<std::string> name;
  pa_operation* operation = pa_context_get_server_info(
      ready,
      [](pa_context*, const pa_server_info* info, void* userdata) {
        // An empty name counts as no default.
        if (info != nullptr && info->default_source_name != nullptr &&
            info->default_source_name[0] != '\0') {
          *static_cast<std::optional<std::string>*>(userdata) = info->default_source_name;
        }
      },
      &name);
  if (!complete(lock, operation) || !name) return std::nullopt;
  // The server may still name a source that has gone.
  const auto all = sources(lock);
  if (!all) return std::nullopt;
  for (const auto& source : *all) {
    if (source.name == *name) return name;
  }
  return std::nullopt;
}

}  // namespace quorvane
