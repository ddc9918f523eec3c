#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/recorder/AudioEngineDriver.h"
#include "modules/recorder/MicrophonePermissionProvider.h"
#include "modules/recorder/RecorderError.h"
#include "modules/recorder/RecordingResult.h"
#include "modules/recorder/WAVWriter.h"
#include "platform/audio/AudioBuffer.h"
#include "platform/audio/SampleRateConverter.h"
#include "platform/foundation/AppPaths.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Executor.h"
#include "platform/foundation/Logger.h"
#include "platform/foundation/Uuid.h"

namespace quorvane {

// Captures the microphone for one dictation at a time and hands back a 16 kHz mono WAV file; also
// runs the microphone test, which only meters the input level.
//
// A main-thread object owned by a std::shared_ptr: every operation and every callback runs on the
// main thread. Buffers, timers and the background file write hold it weakly, and each capture has
// a generation so that buffers and timers of an earlier capture do nothing. The only work off the
// main thread is the file write.
class Recorder final : public std::enable_shared_from_this<Recorder> {
  struct Passkey {};

 public:
  using InputDevice = RecorderInputDevice;
  using StopCompletion = std::function<void(RecordingOutcome)>;

  // Where the platform services come from.
  struct Services {
    std::shared_ptr<platform::MainExecutor> main;
    std::shared_ptr<platform::WorkerQueue> background;  // the file writes
    std::shared_ptr<platform::Clock> clock;             // the recordings' names
  };

  static constexpr double defaultMaximumDuration = 300;
  static constexpr std::uint32_t recordingBufferSize = 4096;
  static constexpr std::uint32_t previewBufferSize = 1024;
  static constexpr double defaultPreviewDuration = 10;
  static constexpr double maximumPreviewDuration = 30;

  // Touches neither the engine nor the file system. Throws std::invalid_argument when
  // `maximumDuration` is not a finite positive number or a service is missing.
  static std::shared_ptr<Recorder> create(
      std::shared_ptr<MicrophonePermissionProvider> permissionProvider,
      std::shared_ptr<AudioEngineDriver> engineDriver, std::filesystem::path recordingsDirectory,
      Services services, double maximumDuration = defaultMaximumDuration);
  // Records into defaultRecordingsDirectory(paths). A recordings folder among the user's data may
  // be a symbolic link to a folder of the user's; the private temporary fallback must be a real
  // owner-only folder.
  static std::shared_ptr<Recorder> create(
      std::shared_ptr<MicrophonePermissionProvider> permissionProvider,
      std::shared_ptr<AudioEngineDriver> engineDriver, const platform::AppPaths& paths,
      Services services, double maximumDuration = defaultMaximumDuration);
  Recorder(Passkey, std::shared_ptr<MicrophonePermissionProvider> permissionProvider,
           std::shared_ptr<AudioEngineDriver> engineDriver,
           std::filesystem::path recordingsDirectory, Services services, double maximumDuration);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The data folder's "recordings", or the private temporary folder when no data folder is known.
  static std::filesystem::path defaultRecordingsDirectory(const platform::AppPaths& paths);

  MicrophonePermissionStatus microphonePermission() const;
  void requestMicrophonePermission(std::function<void(MicrophonePermissionStatus)> completion);
  // `onChange` runs on the main thread whenever the microphone permission may have changed.
  void observeMicrophonePermission(std::function<void()> onChange);
  bool isRecording() const { return state_ == State::recording; }
  bool isPreviewing() const { return state_ == State::previewing; }
  // Asked afresh of the driver at every call.
  std::vector<InputDevice> inputDevices() const;
  const std::filesystem::path& recordingsDirectory() const { return recordingsDirectory_; }

  // Remembers the device used from the next capture on (absent: the system's default). Throws
  // RecorderError: captureBusy unless idle, inputDeviceUnavailable for an unlisted UID, or the
  // driver's own error; the remembered device then stays as it was.
  void selectInputDevice(const std::optional<std::string>& uid);

  // Starts a recording. Throws RecorderError: alreadyRecording, microphonePermissionDenied,
  // inputDeviceUnavailable, a device-selection error, or engineUnavailable.
  void start();
  // Ends the recording and writes its file in the background; `completion` receives the result
  // on the main thread. A file that cannot be written is fileWriteFailed carrying the recording's
  // samples (unsavedSamples()). Without a recording it completes at once with notRecording.
  void stop(StopCompletion completion);
  // Discards a recording (no file), or ends the microphone test. Does nothing while a stopped
  // recording is being written.
  void cancel();

  // Starts the microphone test for min(duration, 30) seconds. Throws RecorderError: captureBusy,
  // microphonePermissionDenied, engineUnavailable (also for a duration that is not a finite
  // positive number), or a device error.
  void startPreview(double duration = defaultPreviewDuration);
  void stopPreview();

  // The capture of a recording has ended (stop, cancel, the time limit, a conversion failure).
  // Called synchronously, before the file is written.
  std::function<void()> onCaptureEnded;
  // A recording ended without being asked to: the result of the time limit's stop, or
  // formatConversionFailed.
  std::function<void(RecordingOutcome)> onAutomaticStop;
  // The input level of each buffer, 0…1; 0 when the microphone test ends.
  std::function<void(float)> onLevel;

  // The input gain, in place: every sample × 1.1, clamped to −1…1; a sample that is not finite
  // becomes 0.
  static void boostInput(platform::AudioBuffer& buffer);
  // Root mean square of every sample of every channel, at most 1; 0 without frames.
  static float rmsLevel(const platform::AudioBuffer& buffer);

 private:
  enum class State { recording, idle, finalizing, previewing };

  static bool usesTemporaryFallback(const platform::AppPaths& paths);

  void revalidateSelectedInputDevice();
  void handleBuffer(platform::AudioBuffer buffer);
  void handlePreviewBuffer(platform::AudioBuffer buffer, platform::Uuid generation);
  void watchdogFired(platform::Uuid generation);
  void finishWrite(RecordingOutcome outcome, StopCompletion completion);
  std::filesystem::path nextFileURL() const;
  void emitLevel(float level);

  std::shared_ptr<MicrophonePermissionProvider> permissionProvider_;
  std::shared_ptr<AudioEngineDriver> engineDriver_;
  std::filesystem::path recordingsDirectory_;
  Services services_;
  platform::SampleRateConverter converter_;
  WAVWriter writer_;
  State state_ = State::idle;
  std::vector<float> samples_;  // the recording so far, while recording
  platform::WallTime startedAt_{};
  double maximumDuration_;
  std::size_t sampleLimit_;  // maximumDuration × 16000, fraction dropped
  platform::TimerHandle watchdog_;
  platform::Uuid captureGeneration_;
  platform::TimerHandle previewWatchdog_;
  std::optional<std::string> selectedInputDeviceUID_;
  platform::Logger logger_;
};

}  // namespace quorvane
