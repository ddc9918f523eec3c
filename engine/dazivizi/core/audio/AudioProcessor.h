#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/dazivizi/core/AudioStageOutputTypes.h"
#include "engine/dazivizi/core/Constants.h"
#include "engine/dazivizi/core/audio/AudioInputConfig.h"
#include "engine/dazivizi/core/audio/AudioSampleStream.h"
#include "engine/dazivizi/utilities/RgbaImage.h"
#include "engine/dazivizi/utilities/WorkerPool.h"
#include "platform/audio/AudioBuffer.h"
#include "platform/audio/AudioFile.h"
#include "platform/audio/AudioInput.h"
#include "platform/audio/SampleRateConverter.h"
#include "platform/ml/MultiArray.h"

namespace dazivizi {

// Called with each captured buffer of 16 kHz mono samples, on the capture's delivery thread.
using AudioBufferCallback = std::function<void(const std::vector<float>&)>;

// A reader's own copy of the captured samples, brought up to date by
// AudioProcessing::updateAudioSamples.
struct AudioSampleSnapshot {
  std::vector<float> samples;
  // Which run of the capture's list the copy follows; 0 follows none.
  std::uint64_t revision = 0;
};

// The engine's audio stage: what the transcribe task asks of it for each window, and the live
// capture that the streaming transcriber reads while it runs.
class AudioProcessing {
 public:
  virtual ~AudioProcessing() = default;

  // Every captured sample so far, oldest first (a copy).
  virtual std::vector<float> audioSamples() const = 0;
  // Makes `snapshot` equal to the captured samples. This default copies them all; a stage that
  // can tell what the snapshot already holds copies only the samples appended since.
  virtual void updateAudioSamples(AudioSampleSnapshot& snapshot) const {
    snapshot.samples = audioSamples();
  }
  // Removes the oldest samples so that at most `keepingLast` remain; the energies stay.
  virtual void purgeAudioSamples(std::int64_t keepingLast) = 0;
  // The relative energy of every captured buffer, oldest first.
  virtual std::vector<float> relativeEnergy() const = 0;
  virtual std::int64_t relativeEnergyWindow() const = 0;
  virtual void setRelativeEnergyWindow(std::int64_t window) = 0;

  // Starts capturing from the device (none: the system's default input), emptying the samples
  // and energies. Throws when the capture cannot start.
  virtual void startRecordingLive(std::optional<std::uint32_t> inputDeviceID = {},
                                  AudioBufferCallback callback = {}) = 0;
  // The same, with every buffer yielded to the returned stream; a failed start ends the stream
  // with its error. Ending the stream stops the capture.
  virtual std::pair<AudioSampleStream, AudioSampleStream::Continuation> startStreamingRecordingLive(
      std::optional<std::uint32_t> inputDeviceID = {}) = 0;
  virtual void pauseRecording() = 0;
  virtual void stopRecording() = 0;
  // Continues a paused capture on the same device, or captures from another device, keeping
  // the samples and energies. A given callback replaces the current one. Throws when the capture
  // cannot start.
  virtual void resumeRecordingLive(std::optional<std::uint32_t> inputDeviceID = {},
                                   AudioBufferCallback callback = {}) = 0;

  // The window of `toLength` samples from `startAt` on (see AudioProcessor::padOrTrimAudio);
  // absent when the start lies outside the samples.
  virtual std::optional<AudioProcessorOutputType> padOrTrim(const std::vector<float>& samples,
                                                            std::int64_t startAt,
                                                            std::int64_t toLength) = 0;
};

// Energies of a list of samples: root mean square, largest and smallest magnitude.
struct AudioEnergy {
  float avg = 0;
  float max = 0;
  float min = 0;
  friend bool operator==(const AudioEnergy&, const AudioEnergy&) = default;
};

// The energies of one captured buffer: its level relative to the quietest recent buffer, then
// its root mean square, largest and smallest magnitude.
struct AudioEnergyEntry {
  float rel = 0;
  float avg = 0;
  float max = 0;
  float min = 0;
  friend bool operator==(const AudioEnergyEntry&, const AudioEnergyEntry&) = default;
};

// A range of samples (or of frames), the end excluded.
struct SampleRange {
  std::int64_t startIndex = 0;
  std::int64_t endIndex = 0;
  friend bool operator==(const SampleRange&, const SampleRange&) = default;
};

// The engine's audio front end: files to 16 kHz mono samples, windows, energies, and the live
// capture from an input device. The static operations are pure and may run on any thread at once.
//
// The capture: every buffer the input delivers is converted to 16 kHz mono on the input's
// delivery thread, appended to the samples with one energy entry, and handed to the callback.
// Its operations may be called from any thread; the samples and energies are guarded, so they
// may be read and purged while the capture runs. A callback must not start, pause, resume or stop
// the capture it is called by.
class AudioProcessor : public AudioProcessing {
 public:
  static constexpr double sampleRate = 16000;
  static constexpr double defaultSegmentSeconds = 600;

  using Buffer = platform::AudioBuffer;
  using ChannelMode = AudioInputConfig::ChannelMode;

  // Captures through the system's live audio input, reached at the first capture.
  AudioProcessor();
  // Captures through `inputSystem`.
  explicit AudioProcessor(std::shared_ptr<platform::AudioInputSystem> inputSystem);
  // Stops the capture first.
  ~AudioProcessor() override;
  AudioProcessor(const AudioProcessor&) = delete;
  AudioProcessor& operator=(const AudioProcessor&) = delete;

  // ---- Input devices ----

  // Linux asks no permission to record: it is granted when the system answers and has an input
  // device that is not the monitor of an output.
  static bool requestRecordPermission();
  static bool requestRecordPermission(platform::AudioInputSystem& system);
  // The devices that can record, in the system's order: monitors of outputs and devices without
  // input channels are left out; a device whose name is unknown has the empty name. Never fails:
  // a system that cannot be asked gives an empty list, with an error line.
  static std::vector<AudioDevice> getAudioDevices();
  static std::vector<AudioDevice> getAudioDevices(platform::AudioInputSystem& system);
  // The system's default input among those devices, when it has one.
  static std::optional<AudioDevice> getDefaultAudioDevice();
  static std::optional<AudioDevice> getDefaultAudioDevice(platform::AudioInputSystem& system);
  // Chooses the device on the engine; a failure is logged and the engine keeps its input.
  static void assignAudioInput(platform::AudioInputEngine& engine, std::uint32_t inputDeviceID);

  // ---- Live capture ----

  std::vector<float> audioSamples() const override;
  // Copies only the samples appended since the snapshot's last update; all of them once the list
  // was emptied by a new capture or purged since.
  void updateAudioSamples(AudioSampleSnapshot& snapshot) const override;
  void purgeAudioSamples(std::int64_t keepingLast) override;
  std::vector<AudioEnergyEntry> audioEnergy() const;
  std::vector<float> relativeEnergy() const override;
  std::int64_t relativeEnergyWindow() const override { return relativeEnergyWindow_; }
  void setRelativeEnergyWindow(std::int64_t window) override { relativeEnergyWindow_ = window; }
  // The tap's requested buffer size in frames (1600); with relativeEnergyWindow, the period of
  // the capture's debug line.
  std::int64_t minBufferLength() const { return minBufferLength_; }
  void setMinBufferLength(std::int64_t frames) { minBufferLength_ = frames; }
  bool isInputSuppressed() const { return isInputSuppressed_; }
  // While on, every captured buffer is zeroed before use; from the next buffer on.
  void setInputSuppressed(bool suppressed) { isInputSuppressed_ = suppressed; }
  void setAudioBufferCallback(AudioBufferCallback callback);
  // Whether an engine is held (the capture runs or is paused).
  bool isCapturing() const;

  void startRecordingLive(std::optional<std::uint32_t> inputDeviceID = {},
                          AudioBufferCallback callback = {}) override;
  std::pair<AudioSampleStream, AudioSampleStream::Continuation> startStreamingRecordingLive(
      std::optional<std::uint32_t> inputDeviceID = {}) override;
  void pauseRecording() override;
  void stopRecording() override;
  void resumeRecordingLive(std::optional<std::uint32_t> inputDeviceID = {},
                           AudioBufferCallback callback = {}) override;

  // The bookkeeping of one captured buffer: appends the samples and an energy entry measured
  // against the quietest of the last 20 entries, then calls the callback.
  void processBuffer(const std::vector<float>& buffer);
  // Zeroes the samples when input is suppressed.
  void suppressInputIfNeeded(std::vector<float>& samples) const;

  // ---- Files ----

  // The file's range as a 16 kHz mono buffer. Throws VuvezurOrovo::loadAudioFailed ("Resource
  // path does not exist " + path, or what loading the range throws) and platform::AudioFileError
  // when the file cannot be opened.
  static Buffer loadAudio(const std::filesystem::path& path,
                          const ChannelMode& channelMode = ChannelMode::sumChannels(),
                          double startTime = 0, std::optional<double> endTime = {},
                          std::optional<std::uint32_t> maxReadFrameSize = {});
  // The same on an open file, from `startTime` to `endTime` (none: the end), both in seconds of
  // the file; an end beyond the file reads to its end, a start at or after the end gives no
  // frames. A 16 kHz mono file is read as it is; any other is mixed and resampled in blocks of
  // `maxReadFrameSize` frames. Throws VuvezurOrovo::loadAudioFailed: "Invalid audio time range"
  // (negative or not finite), "Failed to read audio file: " + reason, "Failed to process audio
  // buffer".
  static Buffer loadAudio(platform::AudioFile& file,
                          const ChannelMode& channelMode = ChannelMode::sumChannels(),
                          double startTime = 0, std::optional<double> endTime = {},
                          std::optional<std::uint32_t> maxReadFrameSize = {});

  // `frameCount` frames (none: to the end) from the file's read position, in blocks of
  // `maxReadFrameSize`, each mixed to mono, resampled through one converter so the blocks join
  // without seams. Only 16 kHz mono output is made. Logs and answers none on failure.
  static std::optional<Buffer> resampleAudio(
      platform::AudioFile& file, double toSampleRate, std::uint32_t channelCount,
      const ChannelMode& channelMode = ChannelMode::sumChannels(),
      std::optional<std::uint32_t> frameCount = {},
      std::uint32_t maxReadFrameSize = Constants::defaultAudioReadFrameSize);
  // One buffer to 16 kHz mono (channels averaged), the converter's tail included. Logs and
  // answers none on failure.
  static std::optional<Buffer> resampleAudio(const Buffer& buffer, double toSampleRate,
                                             std::uint32_t channelCount);
  // Appends `buffer` to the stream `converter` carries and answers the 16 kHz output ready so
  // far. Throws VuvezurOrovo::audioProcessingFailed "Error converting audio: " + reason.
  static Buffer resampleBuffer(const Buffer& buffer, platform::SampleRateConverter& converter);

  // The channels `mode` selects mixed to one; a buffer of one channel or none is answered as it
  // is. Never fails in practice; none is kept for the interface's sake.
  static std::optional<Buffer> convertToMono(const Buffer& buffer, const ChannelMode& mode);

  // The first channel's samples, copied `chunkSize` frames at a time; the copied stretch of the
  // buffer's first channel is cleared as it goes.
  static std::vector<float> convertBufferToArray(Buffer& buffer, std::int64_t chunkSize = 1024);

  // The whole range as samples, read in segments of `segmentSeconds` (whose boundaries are
  // shared, so nothing is lost or repeated) to keep memory bounded. Same failures as loadAudio.
  static std::vector<float> loadAudioAsFloatArray(
      const std::filesystem::path& path,
      const ChannelMode& channelMode = ChannelMode::sumChannels(), double startTime = 0,
      std::optional<double> endTime = {}, double segmentSeconds = defaultSegmentSeconds);

  // loadAudio(path) with every default, on a worker of its own.
  static std::future<Buffer> loadAudioAsync(const std::filesystem::path& path);

  // The files side by side on the engine's worker pool (`pool`, else the shared one), as many
  // at once as it has threads; each result at its path's position. Never throws.
  using LoadResult = std::expected<std::vector<float>, std::exception_ptr>;
  static std::vector<LoadResult> loadAudio(
      const std::vector<std::filesystem::path>& paths,
      const ChannelMode& channelMode = ChannelMode::sumChannels(),
      const std::shared_ptr<WorkerPool>& pool = nullptr);

  // ---- Windows ----

  // A new float32 array of shape [toLength]: the samples from `startAt` on, at most `toLength`,
  // then zeros. None, with the error line "startIndex is outside the buffer size", when
  // `startAt` is negative or not below the sample count (or the length is not positive).
  // `saveSegment` changes nothing.
  static std::optional<platform::ml::MultiArray> padOrTrimAudio(
      const std::vector<float>& samples, std::int64_t startAt = 0,
      std::int64_t toLength = Constants::defaultWindowSamples, bool saveSegment = false);
  std::optional<AudioProcessorOutputType> padOrTrim(const std::vector<float>& samples,
                                                    std::int64_t startAt,
                                                    std::int64_t toLength) override;

  // The samples' own bytes as the pixels of an image of the size (truncated to whole pixels):
  // each 32-bit float sample is one pixel, in order, row after row; nothing is drawn or scaled.
  // Pixels the samples do not reach are 0. A size that is not finite, negative or of more than
  // 2^30 bytes gives an empty image, with an error line.
  static RgbaImage createWaveformImage(const std::vector<float>& audio, ImageSize size);

  // ---- Energy and voice ----

  // Root mean square; 0 for no samples.
  static float calculateAverageEnergy(const std::vector<float>& samples);
  // All 0 for no samples.
  static AudioEnergy calculateEnergy(const std::vector<float>& samples);
  // The level in decibels placed between the reference (0; none: 0.001, at least 1e-8) and
  // full scale (1), clamped to 0…1.
  static float calculateRelativeEnergy(const std::vector<float>& samples,
                                       std::optional<float> reference = {});
  // One flag per frame k < chunkCount: whether the RMS of samples k·L … min(k·L + L + V, n) is
  // strictly above the threshold. Frames starting at or past the end are silent.
  static std::vector<bool> calculateVoiceActivityInChunks(const std::vector<float>& samples,
                                                          std::int64_t chunkCount,
                                                          std::int64_t frameLengthSamples,
                                                          std::int64_t frameOverlapSamples = 0,
                                                          float energyThreshold = 0.022f);
  // The voiced ranges of the samples under a default EnergyVAD.
  static std::vector<SampleRange> calculateNonSilentChunks(const std::vector<float>& samples);
  // Whether any of the examined recent values (each one 0.1 s of audio) exceeds the threshold.
  static bool isVoiceDetected(const std::vector<float>& relativeEnergies, float nextBufferInSeconds,
                              float silenceThreshold);

 private:
  // A stretch of a longer conversion: `stream` carries the resampler from the stretch before,
  // and is drained only at the end of the stream, so stretches join as blocks do.
  struct ConversionStream {
    platform::SampleRateConverter& converter;
    bool endOfStream;
  };
  static Buffer loadAudio(platform::AudioFile& file, const ChannelMode& channelMode,
                          double startTime, std::optional<double> endTime,
                          std::optional<std::uint32_t> maxReadFrameSize, ConversionStream stream);
  static std::optional<Buffer> resampleAudio(platform::AudioFile& file,
                                             const ChannelMode& channelMode,
                                             std::optional<std::uint32_t> frameCount,
                                             std::uint32_t maxReadFrameSize,
                                             ConversionStream stream);

  // Held by the capture's stream; cleared when the processor goes.
  struct Anchor {
    std::mutex mutex;
    AudioProcessor* processor = nullptr;
  };

  std::shared_ptr<platform::AudioInputSystem> inputSystem();
  // A running engine on the device, whose buffers count while `generation` is current.
  std::unique_ptr<platform::AudioInputEngine> setupEngine(
      std::optional<std::uint32_t> inputDeviceID, std::uint64_t generation);
  // processBuffer, for the buffers of the engine of `generation` only (any, when none).
  void record(const std::vector<float>& buffer, std::optional<std::uint64_t> generation);
  void tapBuffer(Buffer buffer, platform::SampleRateConverter& converter, std::uint64_t generation);
  // Holds `engine` in place of the current one, which is stopped.
  void replaceEngine(std::unique_ptr<platform::AudioInputEngine> engine);
  // With the capture's lock held: a new engine on the device, whose buffers count under a new
  // generation, takes the place of the current one. `clearSamples` empties the samples and
  // energies in the same step as the generation changes. When the new engine cannot start, the
  // current one's generation is restored and the failure is thrown.
  void switchEngine(std::optional<std::uint32_t> inputDeviceID, bool clearSamples);

  std::shared_ptr<Anchor> anchor_;
  std::atomic<std::int64_t> relativeEnergyWindow_ = 20;
  std::atomic<std::int64_t> minBufferLength_ = static_cast<std::int64_t>(sampleRate * 0.1);
  std::atomic<bool> isInputSuppressed_ = false;

  // Serialises the capture's operations and guards the engine state. Taken before an engine's
  // own lock, never while the samples' lock is held.
  mutable std::mutex captureMutex_;
  std::shared_ptr<platform::AudioInputSystem> inputSystem_;
  std::unique_ptr<platform::AudioInputEngine> audioEngine_;
  std::optional<std::uint32_t> lastInputDevice_;

  // Guards what the delivery thread writes and callers read; nothing else is taken under it.
  mutable std::mutex samplesMutex_;
  std::vector<float> audioSamples_;
  // Changes whenever samples leave the list (a new capture, a purge), never on an append.
  std::uint64_t samplesRevision_ = 1;
  std::vector<AudioEnergyEntry> audioEnergy_;
  AudioBufferCallback audioBufferCallback_;
  // Buffers of an engine whose generation is not current are dropped, so a replaced engine's
  // last buffers never join the new capture's lists.
  std::uint64_t generation_ = 0;
};

}  // namespace dazivizi
