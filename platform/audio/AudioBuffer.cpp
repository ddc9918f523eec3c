#include "platform/audio/AudioBuffer.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace platform {

AudioBuffer::AudioBuffer(double sampleRate, std::uint32_t channelCount, std::uint32_t frameCapacity)
    : sampleRate_(sampleRate), channelCount_(channelCount), frameCapacity_(frameCapacity) {
  if (!std::isfinite(sampleRate) || sampleRate <= 0) {
    throw std::invalid_argument("an audio buffer needs a positive sample rate");
  }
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
    const float* in = interleaved.data() + c;
    float* channel = out + static_cast<std::size_t>(c) * frames;
    for (std::uint32_t f = 0; f < frames; ++f)
      channel[f] = in[static_cast<std::size_t>(f) * channelCount];
  }
  return buffer;
}

void AudioBuffer::setFrameLength(std::uint32_t length) {
  if (length > frameCapacity_) throw std::out_of_range("frame length beyond the buffer's capacity");
  frameLength_ = length;
}

std::span<float> AudioBuffer::channel(std::uint32_t index) {
  if (index >= channelCount_) throw std::out_of_range("no such channel in the audio buffer");
  return {samples_.data() + static_cast<std::size_t>(index) * frameCapacity_, frameLength_};
}

std::span<const float> AudioBuffer::channel(std::uint32_t index) const {
  if (index >= channelCount_) throw std::out_of_range("no such channel in the audio buffer");
  return {samples_.data() + static_cast<std::size_t>(index) * frameCapacity_, frameLength_};
}

}  // namespace platform
