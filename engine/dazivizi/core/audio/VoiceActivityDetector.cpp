/*
 * Implements the frame-grid bookkeeping shared by every voice activity detector, and the
 * energy-based detector. Each derived operation starts from the per-frame flags of voiceActivity.
 * calculateActiveChunks turns runs of voiced frames into sample ranges, and the timestamp,
 * seek-clip and seek-timestamp operations turn those same ranges into seconds or into decoding
 * clips. EnergyVAD hands the measuring to AudioProcessor::calculateVoiceActivityInChunks over ⌈n /
 * L⌉ frames, and AudioProcessor::calculateNonSilentChunks is simply the active chunks of a default
 * EnergyVAD.
 */
#include "engine/dazivizi/core/audio/VoiceActivityDetector.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/dazivizi/core/DecodingOptions.h"

namespace dazivizi {

namespace {

// Seconds × rate in single precision, truncated; refused when it is no count of samples.
std::int64_t samplesOf(float seconds, std::int64_t sampleRate) {
  // For example, 0.1 s at 16000 Hz gives 1600 samples.
  const float product = seconds * static_cast<float>(sampleRate);
  // NaN and the infinities fail isfinite, and the upper bound keeps the later cast inside the
  // range of int64, because converting a larger float is undefined.
  if (!std::isfinite(product) || product < 0 || product > 1e15f) {
    throw std::invalid_argument("a frame length of seconds that is no count of samples");
  }
  // The cast truncates toward zero, so 0.0333 s at 16000 Hz gives 532.8 and then 532 samples.
  return static_cast<std::int64_t>(product);
}

}  // namespace

VoiceActivityDetector::VoiceActivityDetector(std::int64_t sampleRate,
                                             std::int64_t frameLengthSamples,
                                             std::int64_t frameOverlapSamples)
    : sampleRate_(sampleRate),
      frameLengthSamples_(frameLengthSamples),
      frameOverlapSamples_(frameOverlapSamples) {
  // A zero frame length would divide by zero in EnergyVAD's frame count and would place every
  // frame at sample 0.
  if (sampleRate <= 0 || frameLengthSamples <= 0 || frameOverlapSamples < 0) {
    throw std::invalid_argument(
        "a voice activity detector needs a positive rate and frame length and no negative "
        "overlap");
  }
}

std::future<std::vector<bool>> VoiceActivityDetector::voiceActivityAsync(
    std::vector<float> samples) const {
  // The lambda captures this, so the detector has to outlive the future's work. The samples are
  // moved into the lambda, so the caller's vector is not needed afterwards.
  return std::async(std::launch::async,
                    [this, samples = std::move(samples)] { return voiceActivity(samples); });
}

std::vector<SampleRange> VoiceActivityDetector::calculateActiveChunks(
    const std::vector<float>& samples) const {
  // Frames are placed at k × L whatever the overlap is, so the overlap only affects whether a
  // frame counts as voice, never where its range lies.
  const std::vector<bool> activity = voiceActivity(samples);
  const auto n = static_cast<std::int64_t>(samples.size());
  std::vector<SampleRange> chunks;
  bool open = false;
  // A silent flag closes the open run, so the next voiced frame pushes a new chunk instead of
  // extending the old one.
  for (std::size_t k = 0; k < activity.size(); ++k) {
    if (!activity[k]) {
      open = false;
      continue;
    }
    // Both ends are clamped to n, so a trailing partial frame stays inside the buffer: with n =
    // 4000 and L = 1600, frame 2 covers 3200 to 4000.
    const std::int64_t start = std::min(n, static_cast<std::int64_t>(k) * frameLengthSamples_);
    const std::int64_t end = std::min(n, start + frameLengthSamples_);
    if (open) {
      // Extending the open chunk to this frame's end merges adjacent voiced frames. With flags T,
      // T, F, T and L = 1600, the chunks are 0 to 3200 and 4800 to 6400.
      chunks.back().endIndex = end;
    } else {
      chunks.push_back({start, end});
      open = true;
    }
  }
  return chunks;
}

std::int64_t VoiceActivityDetector::voiceActivityIndexToAudioSampleIndex(std::int64_t index) const {
  // Unlike the chunks, this is not clamped to any buffer. Index 3 with L = 1600 gives sample 4800.
  return index * frameLengthSamples_;
}

float VoiceActivityDetector::voiceActivityIndexToSeconds(std::int64_t index) const {
  // Index 3 with L = 1600 at 16000 Hz gives 0.3 s.
  return static_cast<float>(voiceActivityIndexToAudioSampleIndex(index)) /
         static_cast<float>(sampleRate_);
}

std::optional<SampleRange> VoiceActivityDetector::findLongestSilence(
    const std::vector<bool>& activity) const {
  std::optional<SampleRange> best;
  std::int64_t bestLength = 0;
  const auto count = static_cast<std::int64_t>(activity.size());
  // Each pass either steps over one voiced flag or consumes a whole silent run, so every flag is
  // visited once.
  for (std::int64_t i = 0; i < count;) {
    if (activity[static_cast<std::size_t>(i)]) {
      ++i;
      continue;
    }
    std::int64_t j = i + 1;
    while (j < count && !activity[static_cast<std::size_t>(j)]) ++j;
    // The strict comparison keeps the earliest of equally long runs. For F, F, T, F, F the result
    // is frames 0 to 2; the range counts frames, not samples.
    if (j - i > bestLength) {
      best = SampleRange{i, j};
      bestLength = j - i;
    }
    i = j;
  }
  return best;
}

std::vector<float> VoiceActivityDetector::voiceActivityClipTimestamps(
    const std::vector<float>& samples) const {
  std::vector<float> timestamps;
  for (const auto& chunk : calculateActiveChunks(samples)) {
    // Each chunk adds a start and an end, so the vector always has an even length.
    timestamps.push_back(static_cast<float>(chunk.startIndex) / static_cast<float>(sampleRate_));
    timestamps.push_back(static_cast<float>(chunk.endIndex) / static_cast<float>(sampleRate_));
  }
  return timestamps;
}

std::vector<SeekClip> VoiceActivityDetector::calculateNonSilentSeekClips(
    const std::vector<float>& samples) const {
  DecodingOptions::Arguments arguments;
  // Only the clip timestamps are set and every other option keeps its default. prepareSeekClips
  // then turns these seconds into clips, given the buffer's sample count.
  arguments.clipTimestamps = voiceActivityClipTimestamps(samples);
  return DecodingOptions(std::move(arguments))
      .prepareSeekClips(static_cast<std::int64_t>(samples.size()));
}

std::vector<SeekTimestamp> VoiceActivityDetector::calculateSeekTimestamps(
    const std::vector<float>& samples) const {
  std::vector<SeekTimestamp> timestamps;
  for (const auto& chunk : calculateActiveChunks(samples)) {
    // These are the same ranges as voiceActivityClipTimestamps, held as pairs instead of a flat
    // list.
    timestamps.push_back({static_cast<float>(chunk.startIndex) / static_cast<float>(sampleRate_),
                          static_cast<float>(chunk.endIndex) / static_cast<float>(sampleRate_)});
  }
  return timestamps;
}

EnergyVAD::EnergyVAD(std::int64_t sampleRate, std::int64_t frameLengthSamples,
                     std::int64_t frameOverlapSamples, float energyThreshold)
    : VoiceActivityDetector(sampleRate, frameLengthSamples, frameOverlapSamples),
      energyThreshold_(energyThreshold) {}

EnergyVAD EnergyVAD::withSeconds(std::int64_t sampleRate, float frameLength, float frameOverlap,
                                 float energyThreshold) {
  // A negative or non-finite length throws in samplesOf first. A length that truncates to zero,
  // such as 0.00001 s giving 0.16 samples, gets past samplesOf but is refused by the base
  // constructor.
  return EnergyVAD(sampleRate, samplesOf(frameLength, sampleRate),
                   samplesOf(frameOverlap, sampleRate), energyThreshold);
}

std::vector<bool> EnergyVAD::voiceActivity(const std::vector<float>& samples) const {
  // The ceiling is taken in double precision. For 4000 samples with L = 1600 it gives 2.5, rounded
  // up to 3 frames, so the last 800 samples get a flag of their own. An empty buffer gives 0
  // frames.
  const auto frames = static_cast<std::int64_t>(
      std::ceil(static_cast<double>(samples.size()) / static_cast<double>(frameLengthSamples())));
  return AudioProcessor::calculateVoiceActivityInChunks(samples, frames, frameLengthSamples(),
                                                        frameOverlapSamples(), energyThreshold_);
}

std::vector<SampleRange> AudioProcessor::calculateNonSilentChunks(
    const std::vector<float>& samples) {
  // A fresh default detector is built on each call: 0.1 s frames at 16 kHz with threshold 0.02.
  return EnergyVAD().calculateActiveChunks(samples);
}

}  // namespace dazivizi
