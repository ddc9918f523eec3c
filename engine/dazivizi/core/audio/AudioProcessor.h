#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "engine/dazivizi/core/AudioStageOutputTypes.h"
#include "engine/dazivizi/core/Constants.h"
#include "engine/dazivizi/core/audio/AudioInputConfig.h"
#include "platform/audio/AudioBuffer.h"
#include "platform/audio/AudioFile.h"
#include "platform/audio/SampleRateConverter.h"
#include "platform/ml/MultiArray.h"

namespace dazivizi {

// The engine's audio stage: what the transcribe task asks of it for each window.
class AudioProcessing {
 public:
  virtual ~AudioProcessing() = default;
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

// A range of samples (or of frames), the end excluded.
struct SampleRange {
  std::int64_t startIndex = 0;
  std::int64_t endIndex = 0;
  friend bool operator==(const SampleRange&, const SampleRange&) = default;
};

// The engine's audio front end: files to 16 kHz mono samples, windows, energies. The static
// operations are pure and may run on any thread at once.
class AudioProcessor : public AudioProcessing {
 public:
  static constexpr double sampleRate = 16000;
  static constexpr double defaultSegmentSeconds = 600;

  using Buffer = platform::AudioBuffer;
  using ChannelMode = AudioInputConfig::ChannelMode;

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

  // Every file at once, one worker per path; each result at its path's position.
  using LoadResult = std::expected<std::vector<float>, std::exception_ptr>;
  static std::vector<LoadResult> loadAudio(
      const std::vector<std::filesystem::path>& paths,
      const ChannelMode& channelMode = ChannelMode::sumChannels());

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
};

}  // namespace dazivizi
