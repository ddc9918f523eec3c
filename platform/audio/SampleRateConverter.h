#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/audio/AudioBuffer.h"
#include "platform/audio/AudioFormat.h"

namespace platform {

// Turns buffers, in whatever rate and channel count they come, into 16 kHz mono 32-bit float
// samples appended to a list. One converter serves one stream (a capture, or one file read
// block by block): it keeps its resampler, and the resampler's filter history, for as long as
// the input format stays the same, so blocks join without seams. The filter holds back a few
// milliseconds of output; `drain` hands them over at the end of the stream (a change of input
// format drains the old resampler first). Channels are mixed to mono by averaging; callers that
// mix otherwise hand over mono buffers. Not thread-safe: one owner at a time.
class SampleRateConverter {
 public:
  static constexpr double targetSampleRate = 16000;
  // Inputs outside this range are refused rather than resampled: no audio device runs there.
  static constexpr double minimumInputRate = 1000;
  static constexpr double maximumInputRate = 768000;
  // 32-bit float, 16 kHz, one channel, deinterleaved.
  static AudioFormat targetFormat();

  // A streaming mono resampler from one input rate to 16 kHz.
  class Resampler {
   public:
    virtual ~Resampler() = default;
    // Takes all of `input` and appends whatever output it has ready to `output`; expects about
    // `outputCapacity` samples. Throws when the conversion fails.
    virtual void process(std::span<const float> input, std::vector<float>& output,
                         std::size_t outputCapacity) = 0;
    // Ends the stream: appends everything the filter still holds. Throws when it fails.
    virtual void drain(std::vector<float>& output) = 0;
  };
  // Makes a resampler from `inputRate` hertz to 16 kHz; throws when it cannot.
  using ResamplerFactory = std::function<std::unique_ptr<Resampler>(double inputRate)>;

  // Resamples with libsoxr at its default (high) quality.
  SampleRateConverter();
  explicit SampleRateConverter(ResamplerFactory factory);

  // Appends the 16 kHz mono samples of `buffer` to `samples` and returns how many were added.
  // Throws AudioConversionError (also for an input rate outside the supported range), leaving
  // `samples` exactly as it was.
  std::uint32_t append(const AudioBuffer& buffer, std::vector<float>& samples);

  // Appends what the resampler still holds and ends the stream; the next append starts a fresh
  // one. Does nothing before the first append. Throws AudioConversionError, leaving `samples` as
  // they were; the stream has ended either way.
  std::uint32_t drain(std::vector<float>& samples);

  // Room made for one buffer's output: frameLength × 16000 / inputRate, fraction dropped, + 256.
  // Throws AudioConversionError when the rate is not a positive finite number or the result does
  // not fit 32 bits.
  static std::uint32_t outputCapacity(double inputRate, std::uint32_t frameLength);

  static ResamplerFactory soxrFactory();

 private:
  ResamplerFactory factory_;
  std::unique_ptr<Resampler> converter_;
  AudioFormat converterFormat_;  // the input format `converter_` was built for
  std::vector<float> mono_;      // the current buffer mixed down, reused
};

}  // namespace platform
