#pragma once

#include <pulse/channelmap.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct pa_context;
struct pa_operation;
struct pa_threaded_mainloop;
struct pa_time_event;

namespace platform {

// One connection to the PulseAudio server (or PipeWire's PulseAudio service), run by a threaded
// main loop: the loop's thread calls every PulseAudio callback with the loop lock held, and the
// owner's thread takes the lock (Lock) for every call it makes. The connection is made when first
// needed; the server is never spawned.
//
// Once the server could not be reached, or went away (it restarts, or starts after us), the loop's
// thread tries again by itself, waiting longer after each failed attempt, and tells the listener
// when the server is back. Until then questions answer at once that the server cannot be asked,
// so no caller waits on a server that is gone.
//
// Every wait is bounded, so a server that stops answering cannot hang the main thread.
//
// The server's sources and default source are asked once and kept: the connection subscribes to
// the server's source and server events. After a source came or went, or the server changed,
// the next question asks again; a source that changed (which it does whenever a capture starts
// or stops) is asked about in the background. So a start of a capture, which reads them several
// times, lists them at most once.
class PulseAudioConnection {
 public:
  // How long to wait before the next attempt after `failures` attempts in a row that did not
  // reach the server: `first`, doubled after each failure, never more than `longest`.
  struct ReconnectDelays {
    std::chrono::milliseconds first{100};
    std::chrono::milliseconds longest{2000};
    std::chrono::milliseconds after(unsigned failures) const;
  };
  struct Options {
    // The bound of every wait, and of each attempt to reach the server.
    std::chrono::milliseconds timeout{5000};
    // The server's address; absent: the client library's own choice (PULSE_SERVER, the session's
    // server).
    std::optional<std::string> server;
    ReconnectDelays reconnect;
  };

  explicit PulseAudioConnection(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  explicit PulseAudioConnection(Options options);
  ~PulseAudioConnection();
  PulseAudioConnection(const PulseAudioConnection&) = delete;
  PulseAudioConnection& operator=(const PulseAudioConnection&) = delete;

  // Holds the loop lock. Never take it on the loop's own thread (inside a callback).
  class Lock {
   public:
    explicit Lock(PulseAudioConnection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    PulseAudioConnection& connection_;
  };

  // One source of the server, as far as capture needs it.
  struct Source {
    std::uint32_t index = 0;  // the server's
    std::string name;
    std::string description;
    bool isMonitor = false;  // the monitor of a sink: what is played, not a microphone
    double sampleRate = 0;
    std::uint32_t channelCount = 0;
    pa_channel_map channelMap{};  // the source's own channel positions
  };
  // Every source in the server's order; absent when the server cannot be asked.
  std::optional<std::vector<Source>> sources(Lock& lock);
  // The name of the server's default source, when it has one that exists.
  std::optional<std::string> defaultSourceName(Lock& lock);
  // How many requests have been waited on since the connection was made: each is one round trip
  // to the server (concurrent requests count once).
  std::uint64_t roundTrips(Lock&) const { return roundTrips_; }

  // The ready context, connecting first when no connection was ever tried; null when the server
  // cannot be reached, and at once while the loop's thread is trying to reach it again.
  pa_context* context(Lock& lock);
  // Waits, with the lock held, until `done` is true or the timeout passes; callbacks must call
  // signal() when something `done` reads has changed. Returns `done()`.
  bool waitUntil(Lock& lock, const std::function<bool()>& done);
  // Waits for `operation` to finish and releases it; cancels it (so its callback never runs
  // again) when it does not finish in time. Returns whether it finished. Null is false.
  bool complete(Lock& lock, pa_operation* operation);
  // Wakes waitUntil; call from callbacks.
  void signal();

  // Called on the loop's thread, with the loop lock held, when a source appeared or went away,
  // when the server changed (its default source, say), when the connection was lost and when it
  // was made again after a loss or a failed attempt. It must not call into the connection.
  void setSourcesChangedListener(Lock& lock, std::function<void()> listener);

 private:
  void dropContext();
  // Makes a new context and starts connecting it; false when that fails at once.
  bool startConnecting();
  // On the loop's thread: the context reached `state`.
  void contextState(pa_context* context, int state);
  // Runs retried() after `delay` on the loop's thread, in place of any run already planned.
  void planRetry(std::chrono::milliseconds delay);
  // An attempt failed: the next one after the back-off, unless one is planned already.
  void retryLater();
  void cancelRetry();
  // On the loop's thread: the planned time of the next attempt, or the deadline of one underway.
  void retried();
  // Asks the server for its sources and default source unless the kept answer is still current.
  bool refresh(Lock& lock);
  // On the loop's thread: what the server reported of its sources or itself.
  void serverEvent(pa_context* context, int event, std::uint32_t index);

  std::chrono::milliseconds timeout_;
  std::optional<std::string> server_;
  ReconnectDelays delays_;
  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  // Guarded by the loop lock.
  pa_time_event* retry_ = nullptr;
  unsigned failures_ = 0;      // attempts in a row that did not reach the server
  bool reconnecting_ = false;  // the loop's thread is bringing the connection back
  std::uint64_t roundTrips_ = 0;
  bool current_ = false;   // the kept answers are up to date
  bool wasReady_ = false;  // the context reached the ready state
  std::vector<Source> sources_;
  std::optional<std::string> defaultSource_;
  std::function<void()> sourcesChanged_;
};

}  // namespace platform
