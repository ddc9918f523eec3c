/*
 * Converts captured or decoded audio buffers to 16 kHz mono by averaging their channels into a
 * reused scratch vector and feeding that to a streaming resampler made by a factory, libsoxr by
 * default. append builds the resampler lazily for the first buffer's format, and drains and
 * rebuilds it when the format changes. Every failure rolls the caller's sample list back to its
 * length on entry. drain moves the resampler out before flushing, so the stream ends even when
 * flushing throws.
 */
#include "platform/audio/SampleRateConverter.h"

#include <fmt/format.h>
#include <soxr.h>

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/audio/AudioError.h"

namespace platform {

namespace {

// Wraps one soxr stream of one channel of 32-bit float samples; it deletes the handle on
// destruction and cannot be copied.
class SoxrResampler final : public SampleRateConverter::Resampler {
 public:
  explicit SoxrResampler(double inputRate) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // High quality with no extra flags, and one thread for the conversion.
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_ = soxr_create(inputRate, SampleRateConverter::targetSampleRate, 1, &error, &io, &quality,
                        &runtime);
    // Either a null handle or a reported error counts as failure; a handle made alongside an error
    // is deleted so nothing leaks when the constructor throws.
    if (soxr_ == nullptr || error != nullptr) {
      if (soxr_ != nullptr) soxr_delete(soxr_);
      throw std::runtime_error(std::string("cannot make a resampler: ") + soxr_strerror(error));
    }
  }
  ~SoxrResampler() override { soxr_delete(soxr_); }
  SoxrResampler(const SoxrResampler&) = delete;
  SoxrResampler& operator=(const SoxrResampler&) = delete;

  void process(std::span<const float> input, std::vector<float>& output,
               std::size_t outputCapacity) override {
    // A null input pointer would tell soxr that the stream has ended.
    static const float nothing = 0;
    const float* in = input.empty() ? &nothing : input.data();
    std::size_t remaining = input.size();
    // Each round makes at least 256 samples of room, so a tiny or zero capacity still lets soxr
    // make progress.
    const std::size_t room = std::max<std::size_t>(outputCapacity, 256);
    // soxr takes less input when the output space runs short, so keep going until it has it all.
    for (;;) {
      const std::size_t base = output.size();
      // Grow, let soxr write into the new tail, then shrink to what it really produced; on an
      // error the produced samples stay, and append rolls them back.
      output.resize(base + room);
      std::size_t used = 0;
      std::size_t produced = 0;
      soxr_error_t error =
          soxr_process(soxr_, in, remaining, &used, output.data() + base, room, &produced);
      output.resize(base + produced);
      if (error != nullptr) throw std::runtime_error(std::string("resampling failed: ") + error);
      in += used;
      remaining -= used;
      if (remaining == 0) return;
      // Input left over with nothing taken and nothing produced would loop forever, so it ends in
      // an error instead.
      if (used == 0 && produced == 0)
        throw std::runtime_error("the resampler stopped taking input");
    }
  }

  void drain(std::vector<float>& output) override {
    // A null input tells soxr the stream has ended; it then gives out its delayed samples over
    // as many calls as they need, and nothing once they are all out.
    constexpr std::size_t kRoom = 4096;
    for (;;) {
      const std::size_t base = output.size();
      output.resize(base + kRoom);
      std::size_t produced = 0;
      soxr_error_t error =
          soxr_process(soxr_, nullptr, 0, nullptr, output.data() + base, kRoom, &produced);
      output.resize(base + produced);
      if (error != nullptr) throw std::runtime_error(std::string("resampling failed: ") + error);
      if (produced == 0) return;
    }
  }

 private:
  soxr_t soxr_ = nullptr;
};

// The buffer's channels averaged into `mono`.
void mixDown(const AudioBuffer& buffer, std::vector<float>& mono) {
  const std::uint32_t frames = buffer.frameLength();
  const std::uint32_t channels = buffer.channelCount();
  mono.resize(frames);
  // One channel is copied as it is; more are summed per frame and scaled by 1/channels, so a
  // stereo frame of 0.5 and -0.5 becomes 0.
  if (channels == 1) {
    auto only = buffer.channel(0);
    std::copy(only.begin(), only.end(), mono.begin());
    return;
  }
  std::fill(mono.begin(), mono.end(), 0.0f);
  for (std::uint32_t c = 0; c < channels; ++c) {
    auto channel = buffer.channel(c);
    for (std::uint32_t f = 0; f < frames; ++f) mono[f] += channel[f];
  }
  const float scale = 1.0f / static_cast<float>(channels);
  for (float& sample : mono) sample *= scale;
}

}  // namespace

AudioFormat SampleRateConverter::targetFormat() {
  return AudioFormat::deinterleavedFloat(targetSampleRate, 1);
}

SampleRateConverter::ResamplerFactory SampleRateConverter::soxrFactory() {
  return [](double inputRate) -> std::unique_ptr<Resampler> {
    return std::make_unique<SoxrResampler>(inputRate);
  };
}

SampleRateConverter::SampleRateConverter() : SampleRateConverter(soxrFactory()) {}

SampleRateConverter::SampleRateConverter(ResamplerFactory factory) : factory_(std::move(factory)) {}

// Example: 4800 frames at 48000 Hz give floor(4800 × 16000 / 48000) = 1600, returned as 1856.
std::uint32_t SampleRateConverter::outputCapacity(double inputRate, std::uint32_t frameLength) {
  if (!std::isfinite(inputRate) || inputRate <= 0) {
    throw AudioConversionError("input sample rate " + std::to_string(inputRate));
  }
  const double scaled =
      std::floor(static_cast<double>(frameLength) * (targetSampleRate / inputRate));
  // The negated comparison also catches an infinite product from a very small rate, and leaves
  // room for the 256 added below.
  if (!(scaled <= static_cast<double>(std::numeric_limits<std::uint32_t>::max() - 256))) {
    throw AudioConversionError("output buffer too large");
  }
  return static_cast<std::uint32_t>(scaled) + 256;
}

std::uint32_t SampleRateConverter::append(const AudioBuffer& buffer, std::vector<float>& samples) {
  const AudioFormat format = buffer.format();
  if (!format.isValid()) {
    throw AudioConversionError("input without channels or sample rate");
  }
  if (format.sampleRate < minimumInputRate || format.sampleRate > maximumInputRate) {
    throw AudioConversionError(
        fmt::format("unsupported input sample rate {} Hz", format.sampleRate));
  }
  // The length on entry: every failure below, including one while draining the old resampler,
  // resizes the list back to it.
  const std::size_t before = samples.size();
  // A different format ends the old stream first, so its held-back tail lands before the new
  // format's samples.
  if (converter_ && converterFormat_ != format) drain(samples);
  if (!converter_) {
    try {
      // Built for the first buffer's rate; a factory that throws or answers null leaves no
      // resampler, so the next append tries again.
      converter_ = factory_(format.sampleRate);
    } catch (const std::exception& error) {
      samples.resize(before);
      throw AudioConversionError(error.what());
    }
    if (!converter_) {
      samples.resize(before);
      throw AudioConversionError("no resampler for the input");
    }
    converterFormat_ = format;
  }
  std::uint32_t capacity = 0;
  try {
    capacity = outputCapacity(format.sampleRate, buffer.frameLength());
  } catch (const AudioConversionError&) {
    samples.resize(before);
    throw;
  }

  try {
    // bad_alloc is caught first so that running out of memory gets its own message; any other
    // failure keeps the resampler's text.
    mixDown(buffer, mono_);
    converter_->process(mono_, samples, capacity);
  } catch (const std::bad_alloc&) {
    samples.resize(before);
    throw AudioConversionError("out of memory");
  } catch (const std::exception& error) {
    samples.resize(before);
    throw AudioConversionError(error.what());
  }
  return static_cast<std::uint32_t>(samples.size() - before);
}

std::uint32_t SampleRateConverter::drain(std::vector<float>& samples) {
  if (!converter_) return 0;
  // Moved out before flushing, so the stream has ended even when flushing throws; the old
  // resampler is destroyed on return.
  const std::unique_ptr<Resampler> ending = std::move(converter_);
  const std::size_t before = samples.size();
  try {
    ending->drain(samples);
  } catch (const std::bad_alloc&) {
    samples.resize(before);
    throw AudioConversionError("out of memory");
  } catch (const std::exception& error) {
    samples.resize(before);
    throw AudioConversionError(error.what());
  }
  return static_cast<std::uint32_t>(samples.size() - before);
}

}  // namespace platform
