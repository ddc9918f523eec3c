/*
 * Adapts the PulseAudio connection to the capture interfaces: the system lists sources as devices,
 * and each engine records one source through stream_, with every call taking the connection's loop
 * lock. The chosen device is kept as a source index; without one the engine records the server's
 * default source, looked up afresh at each start. Buffers reach the tap on the loop thread under
 * that lock, so stop() and removeTap(), which clear the tap under the lock, keep the handler from
 * running after they return.
 */
#include "platform/audio/linux/PulseAudioInput.h"

#include <pulse/pulseaudio.h>

#include <mutex>
#include <stdexcept>
#include <utility>

namespace platform {

PulseAudioInputSystem::PulseAudioInputSystem(std::shared_ptr<PulseAudioConnection> connection)
    : connection_(std::move(connection)) {
  if (!connection_) throw std::invalid_argument("the audio input system needs a connection");
}

// One system is shared while anyone holds it; once all holders let go, the next call makes a new
// system with a new connection. The mutex makes concurrent first calls share one.
std::shared_ptr<PulseAudioInputSystem> PulseAudioInputSystem::shared() {
  static std::mutex mutex;
  static std::weak_ptr<PulseAudioInputSystem> kept;
  std::lock_guard lock(mutex);
  if (auto system = kept.lock()) return system;
  auto system = std::make_shared<PulseAudioInputSystem>(std::make_shared<PulseAudioConnection>());
  kept = system;
  return system;
}

std::optional<std::vector<AudioInputDevice>> PulseAudioInputSystem::devices() {
  PulseAudioConnection::Lock lock(*connection_);
  const auto sources = connection_->sources(lock);
  if (!sources) return std::nullopt;
  // Asked second, it answers from the cache that sources() just refreshed, unless an event came in
  // between.
  const auto defaultName = connection_->defaultSourceName(lock);
  std::vector<AudioInputDevice> devices;
  devices.reserve(sources->size());
  for (const auto& source : *sources) {
    // The description becomes the device name; a source is the default when its name matches the
    // server's default.
    devices.push_back({source.index, source.description, source.channelCount, source.isMonitor,
                       defaultName && source.name == *defaultName});
  }
  return devices;
}

std::unique_ptr<AudioInputEngine> PulseAudioInputSystem::makeEngine() {
  return std::make_unique<PulseAudioInputEngine>(connection_);
}

PulseAudioInputEngine::PulseAudioInputEngine(std::shared_ptr<PulseAudioConnection> connection)
    : connection_(std::move(connection)) {}

// The stream's delivery callback captures this, so the stream is closed before the engine goes.
PulseAudioInputEngine::~PulseAudioInputEngine() {
  stop();
}

std::optional<PulseAudioConnection::Source> PulseAudioInputEngine::targetSource(
    PulseAudioConnection::Lock& lock) {
  const auto sources = connection_->sources(lock);
  if (!sources) return std::nullopt;
  // With a chosen device the default is not asked, and a chosen source that has gone gives no
  // target rather than the default.
  const auto defaultName = device_ ? std::nullopt : connection_->defaultSourceName(lock);
  for (const auto& source : *sources) {
    if (device_ ? source.index == *device_ : (defaultName && source.name == *defaultName)) {
      return source;
    }
  }
  return std::nullopt;
}

int PulseAudioInputEngine::setInputDevice(std::uint32_t deviceID) {
  PulseAudioConnection::Lock lock(*connection_);
  const auto sources = connection_->sources(lock);
  // Negative PulseAudio error codes; on either failure device_ keeps its old value.
  if (!sources) return -PA_ERR_CONNECTIONREFUSED;
  for (const auto& source : *sources) {
    if (source.index == deviceID) {
      device_ = deviceID;
      return 0;
    }
  }
  return -PA_ERR_NOENTITY;
}

AudioFormat PulseAudioInputEngine::inputFormat() {
  PulseAudioConnection::Lock lock(*connection_);
  const auto source = targetSource(lock);
  // An empty format when the server cannot be asked or the target source is gone.
  if (!source) return {};
  return AudioFormat::deinterleavedFloat(source->sampleRate, source->channelCount);
}

void PulseAudioInputEngine::installTap(std::uint32_t bufferSize, TapHandler handler) {
  PulseAudioConnection::Lock lock(*connection_);
  tap_ = std::move(handler);
  // The buffer size applies to the next stream that start() opens; a running stream keeps its own.
  bufferSize_ = bufferSize;
}

void PulseAudioInputEngine::removeTap() {
  PulseAudioConnection::Lock lock(*connection_);
  tap_ = nullptr;
}

void PulseAudioInputEngine::start() {
  PulseAudioConnection::Lock lock(*connection_);
  // A live stream is resumed when paused and left alone otherwise; anything else is closed and
  // opened afresh.
  if (stream_.isRecording(lock)) {
    if (!paused_) return;
    if (!stream_.cork(lock, false)) throw std::runtime_error("cannot resume the recording stream");
    paused_ = false;
    return;
  }
  stream_.close(lock);
  paused_ = false;
  if (connection_->context(lock) == nullptr) {
    throw std::runtime_error("cannot reach the PulseAudio server");
  }
  const auto source = targetSource(lock);
  if (!source) throw std::runtime_error("no PulseAudio source to record from");
  stream_.open(lock, *source, device_.has_value(), bufferSize_, "Quorvane live capture",
               [this](AudioBuffer buffer) {
                 // On the loop's thread with the loop lock held, which guards the tap; a copy,
                 // since the tap may remove itself.
                 if (const TapHandler tap = tap_) tap(std::move(buffer));
               });
}

void PulseAudioInputEngine::pause() {
  PulseAudioConnection::Lock lock(*connection_);
  // paused_ changes only when the cork succeeded, so a failure leaves the engine recording.
  if (stream_.isRecording(lock) && stream_.cork(lock, true)) paused_ = true;
}

void PulseAudioInputEngine::stop() {
  PulseAudioConnection::Lock lock(*connection_);
  stream_.close(lock);
  tap_ = nullptr;
  paused_ = false;
}

}  // namespace platform
