#include "platform/audio/linux/PulseAudioConnection.h"

#include <pulse/pulseaudio.h>

#include <stdexcept>

namespace platform {

PulseAudioConnection::PulseAudioConnection(std::chrono::milliseconds timeout) : timeout_(timeout) {
  mainloop_ = pa_threaded_mainloop_new();
  if (mainloop_ == nullptr) throw std::runtime_error("cannot make the PulseAudio main loop");
  if (pa_threaded_mainloop_start(mainloop_) < 0) {
    pa_threaded_mainloop_free(mainloop_);
    throw std::runtime_error("cannot start the PulseAudio main loop");
  }
}

PulseAudioConnection::~PulseAudioConnection() {
  {
    Lock lock(*this);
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

pa_context* PulseAudioConnection::context(Lock& lock) {
  if (context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
  dropContext();

  context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "Quorvane");
  if (context_ == nullptr) return nullptr;
  pa_context_set_state_callback(
      context_,
      [](pa_context* context, void* userdata) {
        auto* self = static_cast<PulseAudioConnection*>(userdata);
        // A connection that was ready and broke: the server went away with its sources.
        const auto state = pa_context_get_state(context);
        if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && self->wasReady_) {
          self->wasReady_ = false;
          self->current_ = false;
          if (self->sourcesChanged_) self->sourcesChanged_();
        }
        self->signal();
      },
      this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    dropContext();
    return nullptr;
  }
  const bool settled = waitUntil(lock, [this] {
    const auto state = pa_context_get_state(context_);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!settled || pa_context_get_state(context_) != PA_CONTEXT_READY) {
    dropContext();
    return nullptr;
  }
  wasReady_ = true;
  // Not waited on: the server handles requests in order, so every change after the first listing
  // that follows is reported.
  pa_context_set_subscribe_callback(
      context_,
      [](pa_context* context, pa_subscription_event_type_t event, std::uint32_t index, void* self) {
        static_cast<PulseAudioConnection*>(self)->serverEvent(context, event, index);
      },
      this);
  if (pa_operation* subscription =
          pa_context_subscribe(context_,
                               static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                                   PA_SUBSCRIPTION_MASK_SERVER),
                               nullptr, nullptr)) {
    pa_operation_unref(subscription);
  }
  return context_;
}

bool PulseAudioConnection::waitUntil(Lock&, const std::function<bool()>& done) {
  if (done()) return true;
  ++roundTrips_;
  struct Alarm {
    PulseAudioConnection* connection;
    bool rang = false;
  } alarm{this};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
  timeval deadline{};
  pa_gettimeofday(&deadline);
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
  return done();
}

bool PulseAudioConnection::complete(Lock& lock, pa_operation* operation) {
  if (operation == nullptr) return false;
  pa_operation_set_state_callback(
      operation,
      [](pa_operation*, void* self) { static_cast<PulseAudioConnection*>(self)->signal(); }, this);
  const bool finished = waitUntil(
      lock, [operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
  if (!finished) pa_operation_cancel(operation);
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_set_state_callback(operation, nullptr, nullptr);
  pa_operation_unref(operation);
  return done;
}

namespace {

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
        if (last != 0 || info == nullptr) return;
        auto* connection = static_cast<PulseAudioConnection*>(self);
        for (auto& source : connection->sources_) {
          if (source.index == info->index) source = sourceOf(*info);
        }
      },
      this);
  if (operation != nullptr) pa_operation_unref(operation);
}

bool PulseAudioConnection::refresh(Lock& lock) {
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
  if (!finished) {
    current_ = false;
    return false;
  }
  sources_ = std::move(answers.sources);
  // The server may still name a source that has gone.
  defaultSource_.reset();
  for (const auto& source : sources_) {
    if (answers.defaultSource && source.name == *answers.defaultSource) {
      defaultSource_ = answers.defaultSource;
    }
  }
  return true;
}

std::optional<std::vector<PulseAudioConnection::Source>> PulseAudioConnection::sources(Lock& lock) {
  if (!refresh(lock)) return std::nullopt;
  return sources_;
}

std::optional<std::string> PulseAudioConnection::defaultSourceName(Lock& lock) {
  if (!refresh(lock)) return std::nullopt;
  return defaultSource_;
}

}  // namespace platform
