#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <vector>

#include "engine/dazivizi/core/SeekClip.h"
#include "engine/dazivizi/core/audio/AudioProcessor.h"

namespace dazivizi {

// A start and an end in seconds.
struct SeekTimestamp {
  float startTime = 0;
  float endTime = 0;
  friend bool operator==(const SeekTimestamp&, const SeekTimestamp&) = default;
};

// A detector of voice on a grid of frames: frame k starts at k × L and is judged on the samples
// k × L … k × L + L + V (the overlap V reaches into the next frame without moving the grid).
// Everything here derives from `voiceActivity`, which each detector supplies; the derived
// operations reach each other through the virtual ones, so an override changes all built on it.
// Immutable and free of shared state: one detector may serve several threads at once.
class VoiceActivityDetector {
 public:
  // Throws std::invalid_argument unless the frame length is positive, the overlap not negative
  // and the sample rate positive.
  explicit VoiceActivityDetector(std::int64_t sampleRate, std::int64_t frameLengthSamples,
                                 std::int64_t frameOverlapSamples = 0);
  virtual ~VoiceActivityDetector() = default;

  std::int64_t sampleRate() const { return sampleRate_; }
  std::int64_t frameLengthSamples() const { return frameLengthSamples_; }
  std::int64_t frameOverlapSamples() const { return frameOverlapSamples_; }

  // One flag per frame, true for voice.
  virtual std::vector<bool> voiceActivity(const std::vector<float>& samples) const = 0;
  virtual std::future<std::vector<bool>> voiceActivityAsync(std::vector<float> samples) const;
  // The runs of voiced frames as sample ranges; adjacent voiced frames merge, the overlap never
  // widens a range.
  virtual std::vector<SampleRange> calculateActiveChunks(const std::vector<float>& samples) const;
  virtual std::int64_t voiceActivityIndexToAudioSampleIndex(std::int64_t index) const;
  virtual float voiceActivityIndexToSeconds(std::int64_t index) const;
  // The longest run of silent frames (the earliest of equals), end excluded; none without one.
  virtual std::optional<SampleRange> findLongestSilence(const std::vector<bool>& activity) const;
  // Start, end, start, end, … of the voiced ranges, in seconds.
  virtual std::vector<float> voiceActivityClipTimestamps(const std::vector<float>& samples) const;
  // The voiced ranges as seek clips at 16 kHz; one clip over everything when nothing is voiced.
  virtual std::vector<SeekClip> calculateNonSilentSeekClips(
      const std::vector<float>& samples) const;
  virtual std::vector<SeekTimestamp> calculateSeekTimestamps(
      const std::vector<float>& samples) const;

 private:
  std::int64_t sampleRate_;
  std::int64_t frameLengthSamples_;
  std::int64_t frameOverlapSamples_;
};

// A frame is voice when its root-mean-square energy is strictly above the threshold.
class EnergyVAD : public VoiceActivityDetector {
 public:
  static constexpr float defaultEnergyThreshold = 0.02f;

  // 0.1 s frames at 16 kHz (1600 samples), no overlap, threshold 0.02.
  EnergyVAD() : EnergyVAD(withSeconds()) {}
  EnergyVAD(std::int64_t sampleRate, std::int64_t frameLengthSamples,
            std::int64_t frameOverlapSamples = 0, float energyThreshold = defaultEnergyThreshold);
  // Frame length and overlap in seconds, each × the rate in single precision, truncated.
  static EnergyVAD withSeconds(std::int64_t sampleRate = 16000, float frameLength = 0.1f,
                               float frameOverlap = 0.0f,
                               float energyThreshold = defaultEnergyThreshold);

  float energyThreshold() const { return energyThreshold_; }

  // ⌈n / L⌉ frames: a trailing partial frame is measured too.
  std::vector<bool> voiceActivity(const std::vector<float>& samples) const override;

 private:
  float energyThreshold_;
};

}  // namespace dazivizi
