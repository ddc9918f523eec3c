#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct pa_context;
struct pa_operation;
struct pa_threaded_mainloop;

namespace quorvane {

// One connection to the PulseAudio server (or PipeWire's PulseAudio service), run by a threaded
// main loop: the loop's thread calls every PulseAudio callback with the loop lock held, and the
// owner's thread takes the lock (Lock) for every call it makes. The connection is made when first
// needed and made again after the server went away; the server is never spawned.
//
// Every wait is bounded, so a server that stops answering cannot hang the main thread.
class PulseAudioConnection {
 public:
  explicit PulseAudioConnection(std::chrono::milliseconds timeout = std::chrono::seconds(5));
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
    std::string name;
    std::string description;
    bool isMonitor = false;  // the monitor of a sink: what is played, not a microphone
    double sampleRate = 0;
    std::uint32_t channelCount = 0;
  };
  // Every source in the server's order; absent when the server cannot be asked.
  std::optional<std::vector<Source>> sources(Lock& lock);
  // The name of the server's default source, when it has one that exists.
  std::optional<std::string> defaultSourceName(Lock& lock);

  // The ready context, connecting first when needed; null when the server cannot be reached.
  pa_context* context(Lock& lock);
  // Waits, with the lock held, until `done` is true or the timeout passes; callbacks must call
  // signal() when something `done` reads has changed. Returns `done()`.
  bool waitUntil(Lock& lock, const std::function<bool()>& done);
  // Waits for `operation` to finish and releases it; cancels it (so its callback never runs
  // again) when it does not finish in time. Returns whether it finished. Null is false.
  bool complete(Lock& lock, pa_operation* operation);
  // Wakes waitUntil; call from callbacks.
  void signal();

 private:
  void dropContext();

  std::chrono::milliseconds timeout_;
  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace quorvane
