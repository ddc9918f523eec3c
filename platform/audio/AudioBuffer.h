#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/audio/AudioFormat.h"

namespace platform {

// A block of PCM audio in 32-bit float samples, deinterleaved: one array per channel, all in one
// allocation. It has room for `frameCapacity()` frames, of which the first `frameLength()` are
// valid. A value type: copies own their samples.
class AudioBuffer {
 public:
  AudioBuffer() = default;
  // Room for `frameCapacity` frames of silence, frame length 0. Throws std::invalid_argument for a
  // sample rate that is not a positive finite number, and std::length_error when the buffer would
  // be too large to address.
  AudioBuffer(double sampleRate, std::uint32_t channelCount, std::uint32_t frameCapacity);

  // A buffer holding `frames` frames of `channelCount` interleaved samples, deinterleaved.
  // `interleaved` must hold at least frames × channelCount samples (std::invalid_argument).
  static AudioBuffer fromInterleaved(double sampleRate, std::uint32_t channelCount,
                                     std::span<const float> interleaved, std::uint32_t frames);

  // A one-channel buffer that takes over `samples`, all of them valid. Throws
  // std::length_error for more than 2^32 − 1 samples, std::invalid_argument for a bad rate.
  static AudioBuffer mono(double sampleRate, std::vector<float> samples);

  // Always deinterleaved 32-bit float.
  AudioFormat format() const { return AudioFormat::deinterleavedFloat(sampleRate_, channelCount_); }
  double sampleRate() const { return sampleRate_; }
  std::uint32_t channelCount() const { return channelCount_; }
  std::uint32_t frameCapacity() const { return frameCapacity_; }
  std::uint32_t frameLength() const { return frameLength_; }
  // Throws std::out_of_range when `length` exceeds the capacity.
  void setFrameLength(std::uint32_t length);

  // Makes room for at least `capacity` frames, keeping the valid ones. Never shrinks. Throws
  // std::length_error when the buffer would be too large to address.
  void reserve(std::uint32_t capacity);

  // Appends `frameCount` frames of every channel of `source`, from `startingFrame` on, behind
  // the valid frames, growing the capacity when it runs short. Throws, changing nothing:
  // std::invalid_argument when the formats differ, std::out_of_range when the source has fewer
  // frames, std::length_error when the frame count would pass 32 bits.
  void append(const AudioBuffer& source, std::uint32_t startingFrame, std::uint32_t frameCount);

  // The valid frames of one channel. Throws std::out_of_range for a channel that does not exist.
  std::span<float> channel(std::uint32_t index);
  std::span<const float> channel(std::uint32_t index) const;

 private:
  double sampleRate_ = 0;
  std::uint32_t channelCount_ = 0;
  std::uint32_t frameCapacity_ = 0;
  std::uint32_t frameLength_ = 0;
  std::vector<float> samples_;  // channel c starts at c × frameCapacity_
};

}  // namespace platform
