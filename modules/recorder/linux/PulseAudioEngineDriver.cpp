#include "modules/recorder/linux/PulseAudioEngineDriver.h"

#include <pulse/pulseaudio.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <utility>

#include "modules/recorder/RecorderError.h"
#include "platform/audio/AudioBuffer.h"

namespace quorvane {

PulseAudioEngineDriver::PulseAudioEngineDriver(std::shared_ptr<PulseAudioConnection> connection,
                                               std::shared_ptr<platform::MainExecutor> main)
    : connection_(std::move(connection)), main_(std::move(main)) {
  if (!connection_ || !main_)
    throw std::invalid_argument("the driver needs a connection and an executor");
}

PulseAudioEngineDriver::~PulseAudioEngineDriver() {
  PulseAudioConnection::Lock lock(*connection_);
  stopLocked();
  handler_ = nullptr;
}

std::optional<PulseAudioConnection::Source> PulseAudioEngineDriver::targetSource(
    PulseAudioConnection::Lock& lock) {
  const std::optional<std::string> name = device_ ? device_ : connection_->defaultSourceName(lock);
  if (!name) return std::nullopt;
  const auto sources = connection_->sources(lock);
  if (!sources) return std::nullopt;
  for (const auto& source : *sources) {
    if (source.name == *name) return source;
  }
  return std::nullopt;
}

platform::AudioFormat PulseAudioEngineDriver::inputFormat() {
  PulseAudioConnection::Lock lock(*connection_);
  const auto source = targetSource(lock);
  if (!source) return {};
  return platform::AudioFormat::deinterleavedFloat(source->sampleRate, source->channelCount);
}

void PulseAudioEngineDriver::installTap(std::uint32_t bufferSize, BufferHandler onBuffer) {
  PulseAudioConnection::Lock lock(*connection_);
  if (tapInstalled_) return;
  const auto source = targetSource(lock);
  if (!source) throw RecorderError::engineUnavailable("no PulseAudio source to record from");
  if (!(source->sampleRate > 0) || source->channelCount == 0 ||
      source->channelCount > PA_CHANNELS_MAX) {
    throw RecorderError::engineUnavailable("the source " + source->name + " has no usable format");
  }
  handler_ = std::move(onBuffer);
  tapBufferSize_ = std::max<std::uint32_t>(bufferSize, 1);
  tapInstalled_ = true;
}

void PulseAudioEngineDriver::removeTap() {
  PulseAudioConnection::Lock lock(*connection_);
  handler_ = nullptr;
  tapInstalled_ = false;
}

void PulseAudioEngineDriver::start() {
  PulseAudioConnection::Lock lock(*connection_);
  if (stream_ != nullptr && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return;
  stopLocked();

  pa_context* context = connection_->context(lock);
  if (context == nullptr) throw std::runtime_error("cannot reach the PulseAudio server");
  const auto source = targetSource(lock);
  if (!source) throw std::runtime_error("no PulseAudio source to record from");

  const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE,
                                    static_cast<std::uint32_t>(source->sampleRate),
                                    static_cast<std::uint8_t>(source->channelCount)};
  // The source's own channel positions: any other map would make the server remix, which turns
  // positions it cannot match (aux channels) into silence, and the default map stops at six.
  pa_channel_map map = source->channelMap;
  if (pa_sample_spec_valid(&sampleFormat) && !pa_channel_map_compatible(&map, &sampleFormat)) {
    pa_channel_map_init_extend(&map, sampleFormat.channels, PA_CHANNEL_MAP_DEFAULT);
  }
  if (!pa_sample_spec_valid(&sampleFormat) || !pa_channel_map_compatible(&map, &sampleFormat)) {
    throw std::runtime_error("the source " + source->name + " has no usable format");
  }
  stream_ = pa_stream_new(context, "Quorvane recording", &sampleFormat, &map);
  if (stream_ == nullptr) {
    throw std::runtime_error(std::string("cannot make a recording stream: ") +
                             pa_strerror(pa_context_errno(context)));
  }
  streamRate_ = sampleFormat.rate;
  streamChannels_ = sampleFormat.channels;
  pa_stream_set_state_callback(
      stream_,
      [](pa_stream*, void* connection) {
        static_cast<PulseAudioConnection*>(connection)->signal();
      },
      connection_.get());
  pa_stream_set_read_callback(
      stream_,
      [](pa_stream* stream, std::size_t, void* self) {
        static_cast<PulseAudioEngineDriver*>(self)->deliver(stream);
      },
      this);

  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = static_cast<std::uint32_t>(-1);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      std::uint64_t{tapBufferSize_} * pa_frame_size(&sampleFormat), 1u << 24));
  // A chosen device is recorded or nothing; the default input may follow the server's default.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                    (device_ ? PA_STREAM_DONT_MOVE : 0));
  const bool connected =
      pa_stream_connect_record(stream_, device_ ? device_->c_str() : nullptr, &attributes, flags) ==
          0 &&
      connection_->waitUntil(lock,
                             [this] {
                               const auto state = pa_stream_get_state(stream_);
                               return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
                             }) &&
      pa_stream_get_state(stream_) == PA_STREAM_READY;
  if (!connected) {
    const std::string reason = pa_strerror(pa_context_errno(context));
    stopLocked();
    throw std::runtime_error("cannot record from " + source->name + ": " + reason);
  }
}

void PulseAudioEngineDriver::stop() {
  PulseAudioConnection::Lock lock(*connection_);
  stopLocked();
}

void PulseAudioEngineDriver::stopLocked() {
  if (stream_ == nullptr) return;
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseAudioEngineDriver::deliver(pa_stream* stream) {
  // On PulseAudio's thread, with the loop lock held.
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    const std::size_t frameBytes = sizeof(float) * streamChannels_;
    const auto frames = static_cast<std::uint32_t>(bytes / frameBytes);
    // A hole in the stream (no data) is skipped, as is a buffer that cannot be copied.
    if (data != nullptr && handler_ && frames > 0) {
      try {
        const std::size_t count = static_cast<std::size_t>(frames) * streamChannels_;
        std::vector<float> realigned;
        const float* samples = static_cast<const float*>(data);
        if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) != 0) {
          realigned.resize(count);
          std::memcpy(realigned.data(), data, count * sizeof(float));
          samples = realigned.data();
        }
        auto buffer = platform::AudioBuffer::fromInterleaved(
            streamRate_, streamChannels_, std::span<const float>(samples, count), frames);
        main_->post([handler = handler_, buffer = std::move(buffer)]() mutable {
          handler(std::move(buffer));
        });
      } catch (const std::exception&) {
      }
    }
    pa_stream_drop(stream);
  }
}

std::vector<RecorderInputDevice> PulseAudioEngineDriver::availableInputDevices() {
  PulseAudioConnection::Lock lock(*connection_);
  std::vector<RecorderInputDevice> devices;
  const auto sources = connection_->sources(lock);
  if (!sources) return devices;
  for (const auto& source : *sources) {
    if (!source.isMonitor) devices.push_back({source.name, source.description});
  }
  sortByName(devices);
  return devices;
}

void PulseAudioEngineDriver::selectInputDevice(const std::optional<std::string>& uid) {
  PulseAudioConnection::Lock lock(*connection_);
  stopLocked();
  std::set<std::string> available;
  std::optional<std::string> defaultSource;
  if (const auto sources = connection_->sources(lock)) {
    for (const auto& source : *sources) {
      if (!source.isMonitor) available.insert(source.name);
    }
    defaultSource = connection_->defaultSourceName(lock);
  }
  const std::string chosen = resolveDeviceID(uid, available, defaultSource);
  device_ = uid ? std::optional<std::string>(chosen) : std::nullopt;
}

std::string PulseAudioEngineDriver::resolveDeviceID(
    const std::optional<std::string>& uid, const std::set<std::string>& availableUIDs,
    const std::optional<std::string>& defaultDeviceID) {
  if (uid) {
    if (availableUIDs.contains(*uid)) return *uid;
    throw RecorderError::inputDeviceUnavailable(*uid);
  }
  if (defaultDeviceID && !defaultDeviceID->empty()) return *defaultDeviceID;
  throw RecorderError::engineUnavailable("no default input");
}

void PulseAudioEngineDriver::sortByName(std::vector<RecorderInputDevice>& devices) {
  // The C locale reads as en_US_POSIX, whose collation is code point order (capitals first);
  // the root collation is what a user of no particular language expects.
  icu::Locale locale = icu::Locale::getDefault();
  if (std::strcmp(locale.getVariant(), "POSIX") == 0) locale = icu::Locale::getRoot();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
  if (U_FAILURE(status) || !collator) {
    status = U_ZERO_ERROR;
    collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !collator) return;
  }
  collator->setStrength(icu::Collator::SECONDARY);  // letter case does not count
  std::stable_sort(devices.begin(), devices.end(),
                   [&](const RecorderInputDevice& a, const RecorderInputDevice& b) {
                     UErrorCode compareStatus = U_ZERO_ERROR;
                     return collator->compare(icu::UnicodeString::fromUTF8(a.name),
                                              icu::UnicodeString::fromUTF8(b.name),
                                              compareStatus) == UCOL_LESS;
                   });
}

}  // namespace quorvane
