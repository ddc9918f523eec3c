/*
 * Runs the microphone capture behind Recorder. start() installs a driver tap whose buffers are
 * boosted, resampled into samples_ and metered, and a main-thread watchdog ends the capture at the
 * time limit. stop() drains the converter and stops the engine, writes the WAV on the background
 * queue, and posts finishWrite back to the main thread, which returns to idle. The microphone test
 * takes the same install-and-start path but only meters. captureGeneration_ is replaced whenever a
 * capture starts or ends, so buffers and timers of an earlier capture are ignored. state_ goes
 * idle → recording → finalizing → idle, or idle → previewing → idle.
 */
#include "modules/recorder/Recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "platform/audio/AudioError.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

// The converter's output rate, used to turn the time limit into sampleLimit_.
constexpr double kSamplesPerSecond = platform::SampleRateConverter::targetSampleRate;
// Only a starting capacity: a longer recording still grows the vector.
constexpr std::size_t kReservedSamples = 16000 * 60;  // one minute

// Seconds as a timer delay. Twenty days is as good as never here, and stays within what every
// executor's timer can hold (Qt's count 32-bit milliseconds).
platform::Duration delayOf(double seconds) {
  // 1,728,000 s is 1,728,000,000 ms, below 2,147,483,647, the largest signed 32-bit count.
  // Negative delays become 0.
  constexpr double kLongest = 20.0 * 24 * 3600;
  return std::chrono::duration_cast<platform::Duration>(
      std::chrono::duration<double>(std::clamp(seconds, 0.0, kLongest)));
}

// Errors that reach the recorder's callers are always RecorderError; a driver that breaks its
// contract with another exception is reported as an unusable engine.
template <class F>
void asRecorderError(F&& operation) {
  // A RecorderError is rethrown unchanged. Any other std::exception becomes engineUnavailable with
  // its what() text. Exceptions not derived from std::exception pass through untouched.
  try {
    operation();
  } catch (const RecorderError&) {
    throw;
  } catch (const std::exception& error) {
    throw RecorderError::engineUnavailable(error.what());
  }
}

}  // namespace

std::shared_ptr<Recorder> Recorder::create(
    std::shared_ptr<MicrophonePermissionProvider> permissionProvider,
    std::shared_ptr<AudioEngineDriver> engineDriver, fs::path recordingsDirectory,
    Services services, double maximumDuration) {
  // Passkey keeps the constructor out of reach of other callers, so every Recorder lives in a
  // shared_ptr. weak_from_this() in start, stop and the buffer handlers depends on that.
  return std::make_shared<Recorder>(Passkey{}, std::move(permissionProvider),
                                    std::move(engineDriver), std::move(recordingsDirectory),
                                    std::move(services), maximumDuration);
}

std::shared_ptr<Recorder> Recorder::create(
    std::shared_ptr<MicrophonePermissionProvider> permissionProvider,
    std::shared_ptr<AudioEngineDriver> engineDriver, const platform::AppPaths& paths,
    Services services, double maximumDuration) {
  auto recorder = create(std::move(permissionProvider), std::move(engineDriver),
                         defaultRecordingsDirectory(paths), std::move(services), maximumDuration);
  // The writer is switched after construction, so both create overloads share one constructor.
  if (usesTemporaryFallback(paths))
    recorder->writer_ = WAVWriter(WAVWriter::Folder::privateTemporary);
  return recorder;
}

Recorder::Recorder(Passkey, std::shared_ptr<MicrophonePermissionProvider> permissionProvider,
                   std::shared_ptr<AudioEngineDriver> engineDriver, fs::path recordingsDirectory,
                   Services services, double maximumDuration)
    : permissionProvider_(std::move(permissionProvider)),
      engineDriver_(std::move(engineDriver)),
      recordingsDirectory_(std::move(recordingsDirectory)),
      services_(std::move(services)),
      maximumDuration_(maximumDuration),
      captureGeneration_(platform::Uuid::random()),
      logger_("com.quorvane.app", "recorder") {
  // Missing collaborators are rejected here, so later methods dereference them without checks.
  if (!permissionProvider_ || !engineDriver_ || !services_.main || !services_.background ||
      !services_.clock) {
    throw std::invalid_argument("the recorder needs its permission provider, driver and services");
  }
  if (!std::isfinite(maximumDuration) || maximumDuration <= 0) {
    throw std::invalid_argument("the recording limit must be a finite positive number of seconds");
  }
  // For example, 300 s × 16000 gives 4,800,000 samples, and 0.5001 s gives floor(8001.6) = 8001.
  // Values at or above 9.0e15 are capped so the cast to size_t stays in range.
  const double limit = std::floor(maximumDuration * kSamplesPerSecond);
  sampleLimit_ =
      limit >= 9.0e15 ? std::size_t{9'000'000'000'000'000} : static_cast<std::size_t>(limit);
}

Recorder::~Recorder() {
  // Timers are cancelled first so neither can fire on a dying object. The engine is stopped only
  // while capturing, because in finalizing it has already been stopped.
  watchdog_.cancel();
  previewWatchdog_.cancel();
  if (state_ == State::recording || state_ == State::previewing) {
    engineDriver_->removeTap();
    engineDriver_->stop();
  }
}

bool Recorder::usesTemporaryFallback(const platform::AppPaths& paths) {
  // A relative data folder counts as no known data folder.
  return !paths.dataFolder().is_absolute();
}

fs::path Recorder::defaultRecordingsDirectory(const platform::AppPaths& paths) {
  if (usesTemporaryFallback(paths)) return paths.privateTemporaryFolder();
  return paths.recordingsFolder();
}

MicrophonePermissionStatus Recorder::microphonePermission() const {
  return permissionProvider_->currentStatus();
}

void Recorder::requestMicrophonePermission(
    std::function<void(MicrophonePermissionStatus)> completion) {
  permissionProvider_->requestAccess(std::move(completion));
}

void Recorder::observeMicrophonePermission(std::function<void()> onChange) {
  permissionProvider_->observeChanges(std::move(onChange));
}

std::vector<Recorder::InputDevice> Recorder::inputDevices() const {
  return engineDriver_->availableInputDevices();
}

void Recorder::selectInputDevice(const std::optional<std::string>& uid) {
  // The checks run in order: busy first, then an unlisted UID, then the driver.
  // selectedInputDeviceUID_ changes only after the driver accepts, so any throw leaves the
  // remembered device as it was.
  if (state_ != State::idle) throw RecorderError::captureBusy();
  if (uid) {
    const auto devices = inputDevices();
    const bool listed = std::any_of(devices.begin(), devices.end(),
                                    [&](const InputDevice& device) { return device.uid == *uid; });
    if (!listed) throw RecorderError::inputDeviceUnavailable(*uid);
  }
  asRecorderError([&] { engineDriver_->selectInputDevice(uid); });
  selectedInputDeviceUID_ = uid;
}

void Recorder::revalidateSelectedInputDevice() {
  // Runs before every capture, because a device listed at selection time may since have gone. The
  // choice is sent to the driver again each time; when no device was chosen, absent selects the
  // system default.
  if (selectedInputDeviceUID_) {
    const auto devices = inputDevices();
    const bool listed = std::any_of(devices.begin(), devices.end(), [&](const InputDevice& device) {
      return device.uid == *selectedInputDeviceUID_;
    });
    if (!listed) throw RecorderError::inputDeviceUnavailable(*selectedInputDeviceUID_);
  }
  asRecorderError([&] { engineDriver_->selectInputDevice(selectedInputDeviceUID_); });
}

void Recorder::start() {
  if (state_ != State::idle) throw RecorderError::alreadyRecording();
  if (microphonePermission() != MicrophonePermissionStatus::granted) {
    throw RecorderError::microphonePermissionDenied();
  }
  revalidateSelectedInputDevice();

  // A fresh converter keeps filter state from a previous recording out of this one.
  converter_ = platform::SampleRateConverter();
  const platform::Uuid generation = platform::Uuid::random();
  // The new generation is set before the tap exists, so buffers from an older tap that are still
  // in flight return early.
  captureGeneration_ = generation;
  std::vector<float> samples;
  samples.reserve(kReservedSamples);
  const platform::WallTime startedAt = services_.clock->now();

  std::weak_ptr<Recorder> weak = weak_from_this();
  // On failure, removeTap and stop are harmless under the driver contract. state_ stays idle and
  // samples_ is untouched, so start() can simply be retried.
  try {
    engineDriver_->installTap(recordingBufferSize,
                              [weak, generation](platform::AudioBuffer buffer) {
                                auto self = weak.lock();
                                if (!self || self->captureGeneration_ != generation) return;
                                self->handleBuffer(std::move(buffer));
                              });
    engineDriver_->start();
  } catch (const std::exception& error) {
    engineDriver_->removeTap();
    engineDriver_->stop();
    logger_.error(std::string("[recorder] engine start failed: ") + error.what());
    throw RecorderError::engineUnavailable(error.what());
  }

  // The state and the buffer are committed only once the engine is running.
  state_ = State::recording;
  samples_ = std::move(samples);
  startedAt_ = startedAt;
  // The watchdog holds the recorder weakly and carries the generation, so it neither keeps the
  // recorder alive nor ends a later recording.
  watchdog_ = services_.main->postAfter(delayOf(maximumDuration_), [weak, generation] {
    if (auto self = weak.lock()) self->watchdogFired(generation);
  });
}

void Recorder::watchdogFired(platform::Uuid generation) {
  // A stale watchdog does nothing. Otherwise the stop result goes to onAutomaticStop, if one is
  // set when the write finishes.
  if (captureGeneration_ != generation || state_ != State::recording) return;
  std::weak_ptr<Recorder> weak = weak_from_this();
  stop([weak](RecordingOutcome outcome) {
    auto self = weak.lock();
    if (!self) return;
    if (auto callback = self->onAutomaticStop) callback(std::move(outcome));
  });
}

void Recorder::handleBuffer(platform::AudioBuffer buffer) {
  assert(services_.main->isMainThread());
  if (state_ != State::recording) return;
  // keepAlive holds the recorder in case a callback below drops its last owner while this method
  // is still running.
  auto keepAlive = weak_from_this().lock();

  boostInput(buffer);
  try {
    converter_.append(buffer, samples_);
  } catch (const platform::AudioConversionError& conversion) {
    // The converter left the samples as they were; the recording ends here without a file.
    const RecorderError error = RecorderError::formatConversionFailed(conversion.what());
    // cancel() runs first, so state_ is already idle and onCaptureEnded has fired when
    // onAutomaticStop sees the error.
    cancel();
    logger_.error(std::string("[recorder] format conversion failed: ") + error.what());
    if (auto callback = onAutomaticStop) callback(std::unexpected(error));
    return;
  }
  // Beyond the limit audio is dropped until the watchdog ends the recording.
  if (samples_.size() > sampleLimit_) samples_.resize(sampleLimit_);
  // The level comes from the boosted input buffer at the input's own rate, not from the resampled
  // samples.
  emitLevel(rmsLevel(buffer));
}

void Recorder::stop(StopCompletion completion) {
  // Called when not recording, including while finalizing: the completion gets notRecording at
  // once, and nothing else changes.
  if (state_ != State::recording) {
    if (completion) completion(std::unexpected(RecorderError::notRecording()));
    return;
  }
  auto keepAlive = weak_from_this().lock();
  // The resampler's filter still holds the last few milliseconds of speech.
  try {
    // If draining fails, the failure is only logged, and the recording keeps what was captured.
    converter_.drain(samples_);
  } catch (const platform::AudioConversionError& error) {
    logger_.error(std::string("[recorder] format conversion failed: ") + error.what());
  }
  // Trimmed again because draining can push the samples past the limit.
  if (samples_.size() > sampleLimit_) samples_.resize(sampleLimit_);
  std::vector<float> samples = std::exchange(samples_, {});
  watchdog_.cancel();
  watchdog_ = {};
  // A new generation makes late buffers and the watchdog do nothing.
  captureGeneration_ = platform::Uuid::random();
  engineDriver_->removeTap();
  engineDriver_->stop();
  // While finalizing, start, startPreview and selectInputDevice all refuse, and cancel does
  // nothing, until finishWrite runs.
  state_ = State::finalizing;

  if (auto callback = onCaptureEnded) callback();

  fs::path path = nextFileURL();
  std::weak_ptr<Recorder> weak = weak_from_this();
  // The lambda captures copies of the writer, logger and main executor, so the background thread
  // reads no member of the recorder.
  services_.background->submit([weak, main = services_.main, writer = writer_, logger = logger_,
                                samples = std::move(samples), path = std::move(path),
                                completion = std::move(completion)]() mutable {
    // Only looks: taking ownership here could make this thread the one that destroys the recorder.
    if (weak.expired()) return;
    // The outcome starts as success. For example, 2 s of audio gives a 32,000-sample result.
    RecordingOutcome outcome = RecordingResult::of(path, static_cast<std::int64_t>(samples.size()));
    std::optional<RecorderError> failure;
    try {
      // A RecorderError from the writer is kept as it is; any other std::exception becomes
      // fileWriteFailed.
      writer.write(samples, path);
    } catch (const RecorderError& error) {
      failure = error;
    } catch (const std::exception& error) {
      failure = RecorderError::fileWriteFailed(error.what());
    }
    if (failure) {
      logger.error(std::string("[recorder] file write failed: ") + failure->what());
      // Without its file the recording is still what the user said: it goes back with the error.
      if (!samples.empty()) {
        // The samples move into a shared const vector attached to the error. An empty recording
        // carries none.
        failure = failure->withUnsavedSamples(
            std::make_shared<const std::vector<float>>(std::move(samples)));
      }
      outcome = std::unexpected(std::move(*failure));
    }
    // If the recorder is gone by the time this runs, the completion is dropped and never called.
    main->post([weak, outcome = std::move(outcome), completion = std::move(completion)] {
      if (auto self = weak.lock()) self->finishWrite(outcome, completion);
    });
  });
}

void Recorder::finishWrite(RecordingOutcome outcome, StopCompletion completion) {
  // State goes back to idle before the completion runs, so the completion can start the next
  // recording.
  state_ = State::idle;
  if (completion) completion(std::move(outcome));
}

void Recorder::cancel() {
  // The microphone test ends through stopPreview, which sets no generation-checked buffer work of
  // its own and emits level 0.
  if (state_ == State::previewing) {
    stopPreview();
    return;
  }
  if (state_ != State::recording) return;
  // Mirrors stop() without draining or writing: the samples and converter state are discarded.
  auto keepAlive = weak_from_this().lock();
  watchdog_.cancel();
  watchdog_ = {};
  captureGeneration_ = platform::Uuid::random();
  engineDriver_->removeTap();
  engineDriver_->stop();
  state_ = State::idle;
  samples_ = {};
  converter_ = platform::SampleRateConverter();
  if (auto callback = onCaptureEnded) callback();
}

void Recorder::startPreview(double duration) {
  // The checks run in order: busy, permission, duration, device. For example, 45 gives a 30 s test
  // and the default gives 10 s.
  if (state_ != State::idle) throw RecorderError::captureBusy();
  if (microphonePermission() != MicrophonePermissionStatus::granted) {
    throw RecorderError::microphonePermissionDenied();
  }
  if (!std::isfinite(duration) || duration <= 0) {
    throw RecorderError::engineUnavailable("the test needs a finite positive duration");
  }
  revalidateSelectedInputDevice();
  const double limit = std::min(duration, maximumPreviewDuration);
  const platform::Uuid generation = platform::Uuid::random();
  captureGeneration_ = generation;

  std::weak_ptr<Recorder> weak = weak_from_this();
  try {
    engineDriver_->installTap(previewBufferSize, [weak, generation](platform::AudioBuffer buffer) {
      // This handler checks the generation itself in handlePreviewBuffer, after locking the
      // recorder.
      if (auto self = weak.lock()) self->handlePreviewBuffer(std::move(buffer), generation);
    });
    engineDriver_->start();
  } catch (const std::exception& error) {
    engineDriver_->removeTap();
    engineDriver_->stop();
    throw RecorderError::engineUnavailable(error.what());
  }

  state_ = State::previewing;
  // The timer ends the test through stopPreview, which does nothing unless the recorder is
  // previewing.
  previewWatchdog_ = services_.main->postAfter(delayOf(limit), [weak] {
    if (auto self = weak.lock()) self->stopPreview();
  });
}

void Recorder::handlePreviewBuffer(platform::AudioBuffer buffer, platform::Uuid generation) {
  assert(services_.main->isMainThread());
  // Preview buffers are boosted and metered only; nothing is stored.
  if (captureGeneration_ != generation || state_ != State::previewing) return;
  boostInput(buffer);
  emitLevel(rmsLevel(buffer));
}

void Recorder::stopPreview() {
  if (state_ != State::previewing) return;
  auto keepAlive = weak_from_this().lock();
  previewWatchdog_.cancel();
  previewWatchdog_ = {};
  captureGeneration_ = platform::Uuid::random();
  engineDriver_->removeTap();
  engineDriver_->stop();
  state_ = State::idle;
  // Emits 0 so a level meter falls back when the test ends.
  emitLevel(0);
}

void Recorder::emitLevel(float level) {
  if (auto callback = onLevel) callback(level);
}

fs::path Recorder::nextFileURL() const {
  using namespace std::chrono;
  // The name runs year-month-day, "T", then hours, minutes, seconds and milliseconds joined by
  // hyphens and dots, then "Z" and a random UUID. The UUID keeps names distinct even within one
  // millisecond.
  const auto now = floor<milliseconds>(services_.clock->now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  const std::string name = fmt::format(
      "{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}Z-{}.wav", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
      time.minutes().count(), time.seconds().count(), time.subseconds().count(),
      platform::Uuid::random().uuidString());
  return recordingsDirectory_ / name;
}

void Recorder::boostInput(platform::AudioBuffer& buffer) {
  constexpr float kGain = 1.1f;
  for (std::uint32_t c = 0; c < buffer.channelCount(); ++c) {
    for (float& sample : buffer.channel(c)) {
      // For example, 0.5 becomes 0.55, 0.95 becomes 1.045 clamped to 1.0, and NaN or infinity
      // becomes 0.
      sample = std::isfinite(sample) ? std::clamp(sample * kGain, -1.0f, 1.0f) : 0.0f;
    }
  }
}

float Recorder::rmsLevel(const platform::AudioBuffer& buffer) {
  const std::uint32_t frames = buffer.frameLength();
  // An empty buffer returns 0 here, which also keeps the division below from being by zero.
  if (frames == 0 || buffer.channelCount() == 0) return 0;
  float sum = 0;
  for (std::uint32_t c = 0; c < buffer.channelCount(); ++c) {
    for (float sample : buffer.channel(c)) sum += sample * sample;
  }
  // For example, 2 channels of 1024 frames all at 0.5 give sum 512 over count 2048, so the level
  // is sqrt(0.25) = 0.5.
  const float count = static_cast<float>(frames) *
                      static_cast<float>(std::max<std::uint32_t>(buffer.channelCount(), 1));
  return std::min(std::sqrt(sum / count), 1.0f);
}

}  // namespace quorvane
