/*
 * Keeps every channel in one vector at a stride of frameCapacity_, so channel c begins at c ×
 * frameCapacity_, and growing the capacity must move every channel but the first. The constructors
 * check the rate and the addressable size first. append grows the buffer through reserve, and
 * channel() hands out views into the current vector that a later growth invalidates.
 */
#include "platform/audio/AudioBuffer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace platform {

AudioBuffer::AudioBuffer(double sampleRate, std::uint32_t channelCount, std::uint32_t frameCapacity)
    : sampleRate_(sampleRate), channelCount_(channelCount), frameCapacity_(frameCapacity) {
  // isfinite is needed because a NaN rate would pass the `<= 0` test.
  if (!std::isfinite(sampleRate) || sampleRate <= 0) {
    throw std::invalid_argument("an audio buffer needs a positive sample rate");
  }
  // The product is taken in 64 bits and compared against the largest float count whose byte size
  // still fits in size_t.
  const auto total = static_cast<std::uint64_t>(channelCount) * frameCapacity;
  if (total > std::numeric_limits<std::size_t>::max() / sizeof(float)) {
    throw std::length_error("audio buffer too large");
  }
  samples_.assign(static_cast<std::size_t>(total), 0.0f);
}

AudioBuffer AudioBuffer::fromInterleaved(double sampleRate, std::uint32_t channelCount,
                                         std::span<const float> interleaved, std::uint32_t frames) {
  if (static_cast<std::uint64_t>(frames) * channelCount > interleaved.size()) {
    throw std::invalid_argument("fewer interleaved samples than frames × channels");
  }
  AudioBuffer buffer(sampleRate, channelCount, frames);
  buffer.frameLength_ = frames;
  float* out = buffer.samples_.data();
  for (std::uint32_t c = 0; c < channelCount; ++c) {
    // Frame f of channel c sits at f × channelCount + c in the input: with two channels, L0 R0 L1
    // R1 gives channel 1 the samples at indices 1 and 3.
    const float* in = interleaved.data() + c;
    float* channel = out + static_cast<std::size_t>(c) * frames;
    for (std::uint32_t f = 0; f < frames; ++f)
      channel[f] = in[static_cast<std::size_t>(f) * channelCount];
  }
  return buffer;
}

AudioBuffer AudioBuffer::mono(double sampleRate, std::vector<float> samples) {
  if (samples.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("audio buffer too large");
  }
  // Built empty so the rate check runs, then handed the vector, so the capacity and the length
  // both equal the vector's size.
  AudioBuffer buffer(sampleRate, 1, 0);
  buffer.frameCapacity_ = buffer.frameLength_ = static_cast<std::uint32_t>(samples.size());
  buffer.samples_ = std::move(samples);
  return buffer;
}

void AudioBuffer::setFrameLength(std::uint32_t length) {
  if (length > frameCapacity_) throw std::out_of_range("frame length beyond the buffer's capacity");
  frameLength_ = length;
}

void AudioBuffer::reserve(std::uint32_t capacity) {
  if (capacity <= frameCapacity_) return;
  const auto total = static_cast<std::uint64_t>(channelCount_) * capacity;
  if (total > std::numeric_limits<std::size_t>::max() / sizeof(float)) {
    throw std::length_error("audio buffer too large");
  }
  // A plain resize would not do, because every channel's offset changes with the stride: with two
  // channels going from capacity 4 to 8, channel 1 moves from offset 4 to offset 8. Only valid
  // frames are copied and the rest is silence; samples_ is untouched until the copy is done.
  std::vector<float> grown(static_cast<std::size_t>(total), 0.0f);
  for (std::uint32_t c = 0; c < channelCount_; ++c) {
    const float* from = samples_.data() + static_cast<std::size_t>(c) * frameCapacity_;
    std::copy(from, from + frameLength_, grown.data() + static_cast<std::size_t>(c) * capacity);
  }
  samples_ = std::move(grown);
  frameCapacity_ = capacity;
}

void AudioBuffer::append(const AudioBuffer& source, std::uint32_t startingFrame,
                         std::uint32_t frameCount) {
  if (source.format() != format()) {
    throw std::invalid_argument("appending audio of another format");
  }
  if (static_cast<std::uint64_t>(startingFrame) + frameCount > source.frameLength()) {
    throw std::out_of_range("fewer frames in the source than asked for");
  }
  const std::uint64_t length = static_cast<std::uint64_t>(frameLength_) + frameCount;
  if (length > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("audio buffer too large");
  }
  if (length > frameCapacity_) {
    // Grow geometrically so that appending block by block stays linear.
    const std::uint64_t doubled = static_cast<std::uint64_t>(frameCapacity_) * 2;
    // Example: a buffer with capacity 1024 holding 1000 frames needs 1100 frames to take 100 more,
    // and so reserves 2048; the result is capped at 2^32 − 1.
    reserve(static_cast<std::uint32_t>(std::min<std::uint64_t>(
        std::max(length, doubled), std::numeric_limits<std::uint32_t>::max())));
  }
  for (std::uint32_t c = 0; c < channelCount_; ++c) {
    // The source is read at its own stride, which may differ from this buffer's.
    const float* from = source.samples_.data() +
                        static_cast<std::size_t>(c) * source.frameCapacity_ + startingFrame;
    std::copy(from, from + frameCount,
              samples_.data() + static_cast<std::size_t>(c) * frameCapacity_ + frameLength_);
  }
  frameLength_ = static_cast<std::uint32_t>(length);
}

std::span<float> AudioBuffer::channel(std::uint32_t index) {
  if (index >= channelCount_) throw std::out_of_range("no such channel in the audio buffer");
  // The span covers the valid frames only, not the whole capacity.
  return {samples_.data() + static_cast<std::size_t>(index) * frameCapacity_, frameLength_};
}

std::span<const float> AudioBuffer::channel(std::uint32_t index) const {
  if (index >= channelCount_) throw std::out_of_range("no such channel in the audio buffer");
  return {samples_.data() + static_cast<std::size_t>(index) * frameCapacity_, frameLength_};
}

}  // namespace platform
