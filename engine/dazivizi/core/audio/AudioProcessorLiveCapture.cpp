// The live half of AudioProcessor: input devices and the capture.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "engine/dazivizi/core/audio/AudioProcessor.h"
#include "engine/dazivizi/utilities/Logging.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "platform/audio/linux/PulseAudioInput.h"

namespace dazivizi {

namespace {

bool canRecord(const platform::AudioInputDevice& device) {
  return !device.isMonitor && device.inputChannelCount > 0;
}

}  // namespace

AudioProcessor::AudioProcessor() : AudioProcessor(nullptr) {}

AudioProcessor::AudioProcessor(std::shared_ptr<platform::AudioInputSystem> inputSystem)
    : anchor_(std::make_shared<Anchor>()), inputSystem_(std::move(inputSystem)) {
  anchor_->processor = this;
}

AudioProcessor::~AudioProcessor() {
  {
    std::lock_guard lock(anchor_->mutex);
    anchor_->processor = nullptr;
  }
  stopRecording();
}

std::shared_ptr<platform::AudioInputSystem> AudioProcessor::inputSystem() {
  if (!inputSystem_) inputSystem_ = platform::PulseAudioInputSystem::shared();
  return inputSystem_;
}

// ---- Input devices ----

bool AudioProcessor::requestRecordPermission() {
  return requestRecordPermission(*platform::PulseAudioInputSystem::shared());
}

bool AudioProcessor::requestRecordPermission(platform::AudioInputSystem& system) {
  const auto devices = system.devices();
  return devices && std::any_of(devices->begin(), devices->end(), canRecord);
}

std::vector<AudioDevice> AudioProcessor::getAudioDevices() {
  return getAudioDevices(*platform::PulseAudioInputSystem::shared());
}

std::vector<AudioDevice> AudioProcessor::getAudioDevices(platform::AudioInputSystem& system) {
  const auto devices = system.devices();
  if (!devices) {
    Logging::error("Error: Unable to get the number of audio devices.");
    return {};
  }
  std::vector<AudioDevice> result;
  for (const auto& device : *devices) {
    if (canRecord(device)) result.push_back({device.id, device.name});
  }
  return result;
}

std::optional<AudioDevice> AudioProcessor::getDefaultAudioDevice() {
  return getDefaultAudioDevice(*platform::PulseAudioInputSystem::shared());
}

std::optional<AudioDevice> AudioProcessor::getDefaultAudioDevice(
    platform::AudioInputSystem& system) {
  const auto devices = system.devices();
  if (!devices) return std::nullopt;
  for (const auto& device : *devices) {
    if (device.isDefault && canRecord(device)) return AudioDevice{device.id, device.name};
  }
  return std::nullopt;
}

void AudioProcessor::assignAudioInput(platform::AudioInputEngine& engine,
                                      std::uint32_t inputDeviceID) {
  const int status = engine.setInputDevice(inputDeviceID);
  if (status == 0) {
    Logging::info("Successfully set input device.");
  } else {
    Logging::error("Error setting Audio Unit property: " + std::to_string(status));
  }
}

// ---- Live capture ----

std::vector<float> AudioProcessor::audioSamples() const {
  std::lock_guard lock(samplesMutex_);
  return audioSamples_;
}

void AudioProcessor::updateAudioSamples(AudioSampleSnapshot& snapshot) const {
  std::lock_guard lock(samplesMutex_);
  if (snapshot.revision == samplesRevision_ && snapshot.samples.size() <= audioSamples_.size()) {
    snapshot.samples.insert(
        snapshot.samples.end(),
        audioSamples_.begin() + static_cast<std::ptrdiff_t>(snapshot.samples.size()),
        audioSamples_.end());
  } else {
    snapshot.samples = audioSamples_;
    snapshot.revision = samplesRevision_;
  }
}

void AudioProcessor::purgeAudioSamples(std::int64_t keepingLast) {
  // A negative count keeps nothing in particular: nothing is removed rather than everything.
  if (keepingLast < 0) return;
  std::lock_guard lock(samplesMutex_);
  if (audioSamples_.size() > static_cast<std::uint64_t>(keepingLast)) {
    audioSamples_.erase(audioSamples_.begin(),
                        audioSamples_.end() - static_cast<std::ptrdiff_t>(keepingLast));
    ++samplesRevision_;
  }
}

std::vector<AudioEnergyEntry> AudioProcessor::audioEnergy() const {
  std::lock_guard lock(samplesMutex_);
  return audioEnergy_;
}

std::vector<float> AudioProcessor::relativeEnergy() const {
  std::lock_guard lock(samplesMutex_);
  std::vector<float> energies;
  energies.reserve(audioEnergy_.size());
  for (const auto& entry : audioEnergy_) energies.push_back(entry.rel);
  return energies;
}

void AudioProcessor::setAudioBufferCallback(AudioBufferCallback callback) {
  std::lock_guard lock(samplesMutex_);
  audioBufferCallback_ = std::move(callback);
}

bool AudioProcessor::isCapturing() const {
  std::lock_guard lock(captureMutex_);
  return audioEngine_ != nullptr;
}

void AudioProcessor::suppressInputIfNeeded(std::vector<float>& samples) const {
  if (isInputSuppressed_ && !samples.empty()) std::fill(samples.begin(), samples.end(), 0.0f);
}

void AudioProcessor::processBuffer(const std::vector<float>& buffer) {
  record(buffer, std::nullopt);
}

void AudioProcessor::record(const std::vector<float>& buffer,
                            std::optional<std::uint64_t> generation) {
  AudioBufferCallback callback;
  AudioEnergyEntry entry;
  std::size_t length = 0;
  {
    std::lock_guard lock(samplesMutex_);
    if (generation && *generation != generation_) return;
    audioSamples_.insert(audioSamples_.end(), buffer.begin(), buffer.end());
    // The quietest of the last 20 buffers; the first buffer of a capture has nothing to be
    // measured against and is 0.
    float reference = std::numeric_limits<float>::infinity();
    const std::size_t recent = std::min<std::size_t>(20, audioEnergy_.size());
    for (auto it = audioEnergy_.end() - static_cast<std::ptrdiff_t>(recent);
         it != audioEnergy_.end(); ++it) {
      reference = std::min(reference, it->avg);
    }
    const AudioEnergy energy = calculateEnergy(buffer);
    entry = {calculateRelativeEnergy(buffer, reference), energy.avg, energy.max, energy.min};
    audioEnergy_.push_back(entry);
    callback = audioBufferCallback_;
    length = audioSamples_.size();
  }
  if (callback) callback(buffer);

  std::int64_t period = 0;
  if (!__builtin_mul_overflow(minBufferLength_.load(), relativeEnergyWindow_.load(), &period) &&
      period != 0 && static_cast<std::int64_t>(length) % period == 0) {
    Logging::debug("Current audio size: " + std::to_string(length) +
                   " samples, most recent buffer: " + std::to_string(buffer.size()) +
                   " samples, most recent energy: (rel: " + Logging::Item(entry.rel).text() +
                   ", avg: " + Logging::Item(entry.avg).text() +
                   ", max: " + Logging::Item(entry.max).text() +
                   ", min: " + Logging::Item(entry.min).text() + ")");
  }
}

void AudioProcessor::tapBuffer(Buffer buffer, platform::SampleRateConverter& converter,
                               std::uint64_t generation) {
  if (buffer.sampleRate() != sampleRate) {
    try {
      buffer = resampleBuffer(buffer, converter);
    } catch (const std::exception& failure) {
      Logging::error(std::string("Failed to resample buffer: ") + failure.what());
      return;
    }
  }
  auto samples = convertBufferToArray(buffer);
  suppressInputIfNeeded(samples);
  record(samples, generation);
}

std::unique_ptr<platform::AudioInputEngine> AudioProcessor::setupEngine(
    std::optional<std::uint32_t> inputDeviceID, std::uint64_t generation) {
  auto engine = inputSystem()->makeEngine();
  if (inputDeviceID) assignAudioInput(*engine, *inputDeviceID);
  // Read after the selection: the chosen device's own format.
  const platform::AudioFormat nodeFormat = engine->inputFormat();
  if (!nodeFormat.isValid())
    throw VuvezurOrovo::audioProcessingFailed("Failed to create node format");
  if (!(nodeFormat.sampleRate >= platform::SampleRateConverter::minimumInputRate &&
        nodeFormat.sampleRate <= platform::SampleRateConverter::maximumInputRate)) {
    throw VuvezurOrovo::audioProcessingFailed("Failed to create audio converter");
  }
  auto converter = std::make_shared<platform::SampleRateConverter>();
  const std::int64_t frames = minBufferLength_;
  const auto bufferSize = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(frames, 1, std::numeric_limits<std::uint32_t>::max()));
  // The engine is stopped before this processor goes, so the tap never outlives it.
  engine->installTap(bufferSize, [this, converter, generation](Buffer buffer) {
    tapBuffer(std::move(buffer), *converter, generation);
  });
  engine->start();
  return engine;
}

void AudioProcessor::replaceEngine(std::unique_ptr<platform::AudioInputEngine> engine) {
  auto replaced = std::exchange(audioEngine_, std::move(engine));
  if (replaced) replaced->stop();
}

void AudioProcessor::switchEngine(std::optional<std::uint32_t> inputDeviceID, bool clearSamples) {
  std::uint64_t previous = 0;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(samplesMutex_);
    if (clearSamples) {
      audioSamples_.clear();
      ++samplesRevision_;
      audioEnergy_.clear();
    }
    previous = generation_;
    generation = ++generation_;
  }
  std::unique_ptr<platform::AudioInputEngine> engine;
  try {
    engine = setupEngine(inputDeviceID, generation);
  } catch (...) {
    // The capture that was running, if any, goes on counting.
    std::lock_guard lock(samplesMutex_);
    if (generation_ == generation) generation_ = previous;
    throw;
  }
  replaceEngine(std::move(engine));
  lastInputDevice_ = inputDeviceID;
}

void AudioProcessor::startRecordingLive(std::optional<std::uint32_t> inputDeviceID,
                                        AudioBufferCallback callback) {
  std::lock_guard capture(captureMutex_);
  switchEngine(inputDeviceID, true);
  setAudioBufferCallback(std::move(callback));
}

std::pair<AudioSampleStream, AudioSampleStream::Continuation>
AudioProcessor::startStreamingRecordingLive(std::optional<std::uint32_t> inputDeviceID) {
  auto [stream, continuation] = AudioSampleStream::make();
  continuation.setOnTermination([anchor = std::weak_ptr<Anchor>(anchor_)] {
    const auto held = anchor.lock();
    if (!held) return;
    std::lock_guard lock(held->mutex);
    if (held->processor == nullptr) return;
    held->processor->setAudioBufferCallback(nullptr);
    held->processor->stopRecording();
  });
  try {
    startRecordingLive(inputDeviceID, [continuation](const std::vector<float>& samples) {
      continuation.yield(samples);
    });
  } catch (...) {
    continuation.finish(std::current_exception());
  }
  return {std::move(stream), std::move(continuation)};
}

void AudioProcessor::pauseRecording() {
  std::lock_guard capture(captureMutex_);
  if (audioEngine_) audioEngine_->pause();
}

void AudioProcessor::stopRecording() {
  std::lock_guard capture(captureMutex_);
  if (!audioEngine_) return;
  audioEngine_->stop();
  audioEngine_.reset();
}

void AudioProcessor::resumeRecordingLive(std::optional<std::uint32_t> inputDeviceID,
                                         AudioBufferCallback callback) {
  std::lock_guard capture(captureMutex_);
  if (inputDeviceID == lastInputDevice_) {
    if (audioEngine_) audioEngine_->start();
  } else {
    switchEngine(inputDeviceID, false);
  }
  if (callback) setAudioBufferCallback(std::move(callback));
}

}  // namespace dazivizi
