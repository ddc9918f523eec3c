#pragma once

#include <cstdint>

namespace platform {

// How samples are stored in memory.
enum class SampleType { float32, int16, int32 };

// The shape of a stream of PCM audio: rate, channel count, sample type and layout.
// Interleaved means the samples of one frame sit next to each other (L R L R ...);
// deinterleaved means one array per channel.
struct AudioFormat {
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
  SampleType sampleType = SampleType::float32;
  bool interleaved = false;

  // 32-bit float, one array per channel: the layout of every AudioBuffer.
  static AudioFormat deinterleavedFloat(double sampleRate, std::uint32_t channelCount) {
    return AudioFormat{sampleRate, channelCount, SampleType::float32, false};
  }

  // A positive sample rate and at least one channel.
  bool isValid() const { return sampleRate > 0 && channelCount > 0; }
  bool isDeinterleavedFloat() const { return sampleType == SampleType::float32 && !interleaved; }

  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

}  // namespace platform
