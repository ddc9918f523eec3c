/*
 * Keeps one PulseAudio client context on a threaded main loop, answers the owner's questions about
 * sources from a cache, and brings the context back by itself after it fails. The owner's calls
 * hold the loop lock. context() connects on first use and blocks in waitUntil, which sleeps on the
 * loop's condition until a callback calls signal() or a per-wait timer rings. After a failure,
 * contextState and retried drive a timer-based back-off on the loop thread, while reconnecting_
 * makes context() answer null at once. refresh fills sources_ and defaultSource_ with two
 * concurrent requests, and serverEvent either invalidates that cache or patches a changed source
 * in place.
 */
#include "platform/audio/linux/PulseAudioConnection.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace platform {

// Doubles from `first` until it reaches `longest` or the failures run out, then caps it: with 100
// ms and 2000 ms, 0 failures give 100, 3 give 800 and 5 give 3200, capped to 2000. Stopping at
// `longest` also keeps a large failure count from overflowing, and a zero or negative `first` is
// never doubled.
std::chrono::milliseconds PulseAudioConnection::ReconnectDelays::after(unsigned failures) const {
  auto delay = first;
  for (unsigned doubled = 0; doubled < failures && delay < longest && delay.count() > 0;
       ++doubled) {
    delay *= 2;
  }
  return std::min(delay, longest);
}

PulseAudioConnection::PulseAudioConnection(std::chrono::milliseconds timeout)
    : PulseAudioConnection(Options{.timeout = timeout, .server = std::nullopt, .reconnect = {}}) {}

PulseAudioConnection::PulseAudioConnection(Options options)
    : timeout_(options.timeout), server_(std::move(options.server)), delays_(options.reconnect) {
  // The loop thread runs from construction on; when it cannot start, the loop is freed here
  // because the destructor does not run after a throwing constructor.
  mainloop_ = pa_threaded_mainloop_new();
  if (mainloop_ == nullptr) throw std::runtime_error("cannot make the PulseAudio main loop");
  if (pa_threaded_mainloop_start(mainloop_) < 0) {
    pa_threaded_mainloop_free(mainloop_);
    throw std::runtime_error("cannot start the PulseAudio main loop");
  }
}

// The timer and context are released under the lock so that no callback runs against them midway;
// the loop is stopped only after the lock is released, as the threaded main loop requires, and
// then freed.
PulseAudioConnection::~PulseAudioConnection() {
  {
    Lock lock(*this);
    cancelRetry();
    dropContext();
  }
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
  pa_threaded_mainloop_signal(mainloop_, 0);
}

void PulseAudioConnection::setSourcesChangedListener(Lock&, std::function<void()> listener) {
  sourcesChanged_ = std::move(listener);
}

// Clears the cache and flags even when there is no context, so a dropped connection never leaves
// stale sources; the callbacks are unset before disconnecting so the context's last state changes
// do not reach this object.
void PulseAudioConnection::dropContext() {
  current_ = false;
  wasReady_ = false;
  sources_.clear();
  defaultSource_.reset();
  if (context_ == nullptr) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

bool PulseAudioConnection::startConnecting() {
  dropContext();
  // Made on the loop's API, so the context's callbacks run on the loop thread.
  context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "Quorvane");
  if (context_ == nullptr) return false;
  pa_context_set_state_callback(
      context_,
      [](pa_context* context, void* self) {
        static_cast<PulseAudioConnection*>(self)->contextState(context,
                                                               pa_context_get_state(context));
      },
      this);
  // NOAUTOSPAWN keeps the client library from starting a server; a null server string lets the
  // library choose one.
  if (pa_context_connect(context_, server_ ? server_->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                         nullptr) < 0) {
    dropContext();
    return false;
  }
  return true;
}

void PulseAudioConnection::contextState(pa_context* context, int state) {
  // Ready: the back-off resets, the timer (this attempt's deadline) is cancelled, and the
  // subscription starts.
  if (state == PA_CONTEXT_READY) {
    wasReady_ = true;
    failures_ = 0;
    cancelRetry();
    // Not waited on: the server handles requests in order, so every change after the first
    // listing that follows is reported.
    pa_context_set_subscribe_callback(
        context,
        [](pa_context* context, pa_subscription_event_type_t event, std::uint32_t index,
           void* self) {
          static_cast<PulseAudioConnection*>(self)->serverEvent(context, event, index);
        },
        this);
    // A null operation here only means no events will arrive; a sent one is released at once.
    if (pa_operation* subscription =
            pa_context_subscribe(context,
                                 static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                                     PA_SUBSCRIPTION_MASK_SERVER),
                                 nullptr, nullptr)) {
      pa_operation_unref(subscription);
    }
    // Back after a loss or a failed attempt: whoever was told the server is gone asks again.
    if (reconnecting_) {
      reconnecting_ = false;
      if (sourcesChanged_) sourcesChanged_();
    }
  } else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
    // A connection that was ready and broke: the server went away with its sources.
    const bool lost = wasReady_;
    wasReady_ = false;
    current_ = false;
    // Replaces the deadline of this attempt. The context itself is let go by the next attempt:
    // not from inside its own callback.
    reconnecting_ = true;
    // Example: the third failure in a row plans the next attempt after after(2), 400 ms with the
    // default delays.
    planRetry(delays_.after(failures_++));
    if (lost && sourcesChanged_) sourcesChanged_();
  }
  // Wakes a caller in context() that waits for the attempt to settle.
  signal();
}

void PulseAudioConnection::planRetry(std::chrono::milliseconds delay) {
  cancelRetry();
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
  // Time events take an absolute time, so the delay is added to now in microseconds.
  timeval when{};
  pa_gettimeofday(&when);
  pa_timeval_add(&when, static_cast<pa_usec_t>(delay.count()) * PA_USEC_PER_MSEC);
  retry_ = api->time_new(
      api, &when,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
        static_cast<PulseAudioConnection*>(self)->retried();
      },
      this);
}

void PulseAudioConnection::retryLater() {
  reconnecting_ = true;
  // A planned run, possibly this attempt's deadline, is left in place; only when none is planned
  // does a failure count and a back-off timer start.
  if (retry_ == nullptr) planRetry(delays_.after(failures_++));
}

void PulseAudioConnection::cancelRetry() {
  if (retry_ == nullptr) return;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
  api->time_free(retry_);
  retry_ = nullptr;
}

void PulseAudioConnection::retried() {
  // The timer has fired; freeing it here lets the checks below plan a new one.
  cancelRetry();
  if (context_ != nullptr) {
    const auto state = pa_context_get_state(context_);
    // Ready by the deadline: the attempt succeeded and contextState has already cleared
    // reconnecting_.
    if (state == PA_CONTEXT_READY) return;
    if (PA_CONTEXT_IS_GOOD(state)) {
      // Still connecting at its deadline: a server that accepts and does not answer.
      dropContext();
      retryLater();
      return;
    }
  }
  // No context, or one that failed or terminated: a fresh attempt, which drops the old context
  // here rather than inside its own callback.
  if (!startConnecting()) {
    retryLater();
    return;
  }
  // This attempt's deadline, unless a failure reported while connecting already planned the next
  // attempt.
  if (retry_ == nullptr) planRetry(timeout_);
}

pa_context* PulseAudioConnection::context(Lock& lock) {
  if (context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
  // While the loop thread is retrying, callers get null at once instead of waiting on an absent
  // server.
  if (reconnecting_) return nullptr;

  if (!startConnecting()) {
    retryLater();
    return nullptr;
  }
  // Settled means ready or failed; a context still connecting at the timeout is dropped, and
  // either way the back-off takes over.
  const bool settled = waitUntil(lock, [this] {
    const auto state = pa_context_get_state(context_);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (settled && pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
  if (!settled) dropContext();
  retryLater();
  return nullptr;
}

bool PulseAudioConnection::waitUntil(Lock&, const std::function<bool()>& done) {
  if (done()) return true;
  // Counted only when the condition was not already true, so answers from the cache cost no round
  // trip.
  ++roundTrips_;
  struct Alarm {
    PulseAudioConnection* connection;
    bool rang = false;
  } alarm{this};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
  timeval deadline{};
  pa_gettimeofday(&deadline);
  pa_timeval_add(&deadline, static_cast<pa_usec_t>(timeout_.count()) * PA_USEC_PER_MSEC);
  // The alarm lives on this stack frame and its timer is freed before return, so the callback
  // never writes to it afterwards; the wait below releases the lock while asleep, letting
  // callbacks run and signal, and both conditions are checked after each wake-up.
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
  return done();
}

bool PulseAudioConnection::complete(Lock& lock, pa_operation* operation) {
  // A request that could not be sent is false without waiting.
  if (operation == nullptr) return false;
  pa_operation_set_state_callback(
      operation,
      [](pa_operation*, void* self) { static_cast<PulseAudioConnection*>(self)->signal(); }, this);
  const bool finished = waitUntil(
      lock, [operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
  // A request that timed out is cancelled so its callbacks never run later; a cancelled request
  // answers false.
  if (!finished) pa_operation_cancel(operation);
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  // The signalling callback is removed before release so it cannot outlive this wait.
  pa_operation_set_state_callback(operation, nullptr, nullptr);
  pa_operation_unref(operation);
  return done;
}

namespace {

// A source that monitors a sink has a valid monitor_of_sink index; a missing name or description
// becomes an empty string.
PulseAudioConnection::Source sourceOf(const pa_source_info& info) {
  return {info.index,
          info.name != nullptr ? info.name : "",
          info.description != nullptr ? info.description : "",
          info.monitor_of_sink != PA_INVALID_INDEX,
          static_cast<double>(info.sample_spec.rate),
          info.sample_spec.channels,
          info.channel_map};
}

}  // namespace

void PulseAudioConnection::serverEvent(pa_context* context, int event, std::uint32_t index) {
  // Any event other than a source change (a source added or removed, or any server event) marks
  // the cache stale and tells the listener.
  const int facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const int type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility != PA_SUBSCRIPTION_EVENT_SOURCE || type != PA_SUBSCRIPTION_EVENT_CHANGE) {
    current_ = false;
    if (sourcesChanged_) sourcesChanged_();
    return;
  }
  if (!current_) return;  // the next question lists everything anyway
  // Its new description or format replaces the kept one when the answer comes; the next
  // question does not wait for it.
  pa_operation* operation = pa_context_get_source_info_by_index(
      context, index,
      [](pa_context*, const pa_source_info* info, int last, void* self) {
        // Only entries carry info, not the end-of-list call; the source is patched in place if it
        // is still listed and ignored otherwise.
        if (last != 0 || info == nullptr) return;
        auto* connection = static_cast<PulseAudioConnection*>(self);
        for (auto& source : connection->sources_) {
          if (source.index == info->index) source = sourceOf(*info);
        }
      },
      this);
  // Released at once: releasing does not cancel, so the request still completes and its callback
  // still runs on the loop thread.
  if (operation != nullptr) pa_operation_unref(operation);
}

bool PulseAudioConnection::refresh(Lock& lock) {
  // No ready context, including while reconnecting, means the server cannot be asked.
  pa_context* ready = context(lock);
  if (ready == nullptr) return false;
  if (current_) return true;
  // Cleared again by any event that arrives while the answers are on their way.
  current_ = true;

  struct Answers {
    std::vector<Source> sources;
    std::optional<std::string> defaultSource;
  } answers;
  // Both requests go out at once: one round trip.
  pa_operation* listing = pa_context_get_source_info_list(
      ready,
      [](pa_context*, const pa_source_info* info, int last, void* userdata) {
        auto* answers = static_cast<Answers*>(userdata);
        if (last != 0 || info == nullptr) return;
        answers->sources.push_back(sourceOf(*info));
      },
      &answers);
  pa_operation* server = pa_context_get_server_info(
      ready,
      [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* answers = static_cast<Answers*>(userdata);
        if (info != nullptr && info->default_source_name != nullptr &&
            info->default_source_name[0] != '\0') {
          answers->defaultSource = info->default_source_name;
        }
      },
      &answers);
  bool finished = false;
  // Both requests must have been sent; one wait covers both, so a refresh counts one round trip.
  if (listing != nullptr && server != nullptr) {
    auto signalling = [](pa_operation*, void* self) {
      static_cast<PulseAudioConnection*>(self)->signal();
    };
    pa_operation_set_state_callback(listing, signalling, this);
    pa_operation_set_state_callback(server, signalling, this);
    finished = waitUntil(lock, [&] {
      return pa_operation_get_state(listing) != PA_OPERATION_RUNNING &&
             pa_operation_get_state(server) != PA_OPERATION_RUNNING;
    });
    // Finished only when both completed; a timeout or a cancelled or failed request means no
    // answer.
    finished = finished && pa_operation_get_state(listing) == PA_OPERATION_DONE &&
               pa_operation_get_state(server) == PA_OPERATION_DONE;
  }
  // An unfinished request must never call back into `answers` once this returns.
  for (pa_operation* operation : {listing, server}) {
    if (operation == nullptr) continue;
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    pa_operation_unref(operation);
  }
  // A failed refresh keeps the old lists but marks them stale, so the next question asks again.
  if (!finished) {
    current_ = false;
    return false;
  }
  // An event during the wait may already have cleared current_; this answer is still kept and
  // returned, and the next question asks again.
  sources_ = std::move(answers.sources);
  // The server may still name a source that has gone.
  defaultSource_.reset();
  // Example: when the server names a default source that is not in the list, defaultSource_ stays
  // empty.
  for (const auto& source : sources_) {
    if (answers.defaultSource && source.name == *answers.defaultSource) {
      defaultSource_ = answers.defaultSource;
    }
  }
  return true;
}

std::optional<std::vector<PulseAudioConnection::Source>> PulseAudioConnection::sources(Lock& lock) {
  // Each call refreshes; while the cache is current that sends no request.
  if (!refresh(lock)) return std::nullopt;
  return sources_;
}

std::optional<std::string> PulseAudioConnection::defaultSourceName(Lock& lock) {
  if (!refresh(lock)) return std::nullopt;
  return defaultSource_;
}

}  // namespace platform
