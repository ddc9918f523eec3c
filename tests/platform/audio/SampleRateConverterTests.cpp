/*
 * Checks the converter that turns capture buffers of any rate and channel count into one growing
 * vector of 16 kHz mono samples. It keeps one resampler for the current input format, built
 * through a replaceable factory: a probe factory records each rate it builds for and passes
 * samples through, while the default one really resamples. A change of rate or channel count
 * drains the old resampler into the output before a new one is built, and drain hands over the
 * tail and ends the stream. Any failure throws an AudioConversionError and leaves the output
 * vector as it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/audio/AudioError.h"
#include "platform/audio/SampleRateConverter.h"
#include "tests/modules/recorder/Spectrum.h"  // shared with the live capture tests

using platform::AudioConversionError;
using platform::SampleRateConverter;

namespace {

// Passes samples through unchanged and records what it was made for and given.
struct Probe {
  // Rate given to the factory for each resampler it built, in build order.
  std::vector<double> builtFor;
  // Capacity passed to each process call, in call order.
  std::vector<std::size_t> capacities;
  // When set, process and drain add their output first and then throw, so the converter itself has
  // to undo the partial output.
  bool failNext = false;
  std::vector<float> held;  // what each resampler hands over when drained
  // Number of drain calls across all probe resamplers.
  int drains = 0;
};

class ProbeResampler final : public SampleRateConverter::Resampler {
 public:
  explicit ProbeResampler(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}
  void process(std::span<const float> input, std::vector<float>& output,
               std::size_t capacity) override {
    probe_->capacities.push_back(capacity);
    // Passes input unchanged, so one sample comes out per mono frame in.
    output.insert(output.end(), input.begin(), input.end());
    if (probe_->failNext) throw std::runtime_error("converter error");
  }
  void drain(std::vector<float>& output) override {
    ++probe_->drains;
    output.insert(output.end(), probe_->held.begin(), probe_->held.end());
    if (probe_->failNext) throw std::runtime_error("converter error");
  }

 private:
  std::shared_ptr<Probe> probe_;
};

// Every resampler built shares the one probe, so its records accumulate across format changes.
SampleRateConverter probeConverter(const std::shared_ptr<Probe>& probe) {
  return SampleRateConverter(
      [probe](double rate) -> std::unique_ptr<SampleRateConverter::Resampler> {
        probe->builtFor.push_back(rate);
        return std::make_unique<ProbeResampler>(probe);
      });
}

platform::AudioBuffer constant(double rate, std::uint32_t channels, std::uint32_t frames,
                               std::vector<float> perChannel) {
  platform::AudioBuffer buffer(rate, channels, frames);
  buffer.setFrameLength(frames);
  for (std::uint32_t c = 0; c < channels; ++c)
    for (float& s : buffer.channel(c)) s = perChannel.at(c);
  return buffer;
}

// `seconds` of a sine in `channels` identical channels, cut into buffers of `frames`.
std::vector<platform::AudioBuffer> sine(double rate, std::uint32_t channels, double frequency,
                                        double seconds, std::uint32_t frames) {
  std::vector<platform::AudioBuffer> buffers;
  // The total frame count is cut into buffers of `frames`, with the last one shorter. For example,
  // 2 s at 8 kHz in buffers of 1000 gives 16 full buffers.
  const auto total = static_cast<std::uint64_t>(seconds * rate);
  for (std::uint64_t start = 0; start < total; start += frames) {
    const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, total - start));
    platform::AudioBuffer buffer(rate, channels, length);
    buffer.setFrameLength(length);
    for (std::uint32_t c = 0; c < channels; ++c) {
      auto channel = buffer.channel(c);
      for (std::uint32_t i = 0; i < length; ++i) {
        // The phase uses the absolute frame index start + i, so the tone runs on across buffer
        // joins without a jump.
        channel[i] = 0.5f * static_cast<float>(
                                std::sin(2 * std::numbers::pi * frequency * (start + i) / rate));
      }
    }
    buffers.push_back(std::move(buffer));
  }
  return buffers;
}

}  // namespace

TEST(SampleRateConverter, OutputCapacityIsTheRateRatioPlusHeadroom) {
  struct Case {
    double rate;
    std::uint32_t frames, capacity;
  };
  // Each case fits frames × 16000 / rate, rounded down, plus 256. So 4096 frames at 48 kHz give
  // 1365 + 256 = 1621, at 44.1 kHz they give 1486 + 256 = 1742, and 0 frames give the bare 256.
  for (const auto& c : std::vector<Case>{{48000, 4096, 1621},
                                         {44100, 4096, 1742},
                                         {16000, 4096, 4352},
                                         {8000, 1024, 2304},
                                         {96000, 0, 256}}) {
    EXPECT_EQ(SampleRateConverter::outputCapacity(c.rate, c.frames), c.capacity) << c.rate;
  }
  // Zero, negative, NaN, infinite and vanishingly small rates are all refused.
  for (double bad : {0.0, -48000.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e-9}) {
    EXPECT_THROW(SampleRateConverter::outputCapacity(bad, 4096), AudioConversionError) << bad;
  }
}

TEST(SampleRateConverter, KeepsOneResamplerPerInputFormatAndMixesToMono) {
  auto probe = std::make_shared<Probe>();
  auto converter = probeConverter(probe);
  std::vector<float> samples;

  // The return value is the count of samples added, which with the pass-through probe is one per
  // frame.
  EXPECT_EQ(converter.append(constant(48000, 2, 4096, {0.2f, 0.6f}), samples), 4096u);
  EXPECT_EQ(converter.append(constant(48000, 2, 4096, {0.2f, 0.6f}), samples), 4096u);
  // The second buffer of the same format reuses the first resampler.
  EXPECT_EQ(probe->builtFor, std::vector<double>{48000});
  EXPECT_EQ(probe->capacities, (std::vector<std::size_t>{1621, 1621}));
  // Channels of 0.2 and 0.6 are mixed to their mean, 0.4.
  EXPECT_NEAR(samples.front(), 0.4f, 1e-6f);

  // Another rate, then another channel count: new resamplers, same recording.
  converter.append(constant(44100, 2, 4096, {0.1f, 0.1f}), samples);
  converter.append(constant(44100, 1, 100, {0.3f}), samples);
  // The same rate with one channel instead of two still counts as a new format.
  EXPECT_EQ(probe->builtFor, (std::vector<double>{48000, 44100, 44100}));
  EXPECT_EQ(samples.size(), 4096u * 3 + 100);
  EXPECT_EQ(samples.back(), 0.3f);

  // A 16 kHz mono input still goes through the resampler.
  converter.append(constant(16000, 1, 4096, {0.0f}), samples);
  EXPECT_EQ(probe->builtFor.back(), 16000);
  // At 16 kHz the capacity is the frame count plus the 256 headroom.
  EXPECT_EQ(probe->capacities.back(), 4096u + 256);
}

TEST(SampleRateConverter, FailureLeavesTheSamplesExactlyAsTheyWere) {
  auto probe = std::make_shared<Probe>();
  auto converter = probeConverter(probe);
  std::vector<float> samples = {0.25f, -0.25f};
  probe->failNext = true;
  try {
    // The probe has already added 512 samples when it throws, so the converter must drop them
    // itself.
    converter.append(constant(48000, 1, 512, {0.5f}), samples);
    FAIL() << "expected a conversion failure";
  } catch (const AudioConversionError& error) {
    // The resampler's own message is kept in the conversion error.
    EXPECT_STREQ(error.what(), "converter error");
  }
  EXPECT_EQ(samples, (std::vector<float>{0.25f, -0.25f}));

  SampleRateConverter unbuildable([](double) -> std::unique_ptr<SampleRateConverter::Resampler> {
    throw std::runtime_error("no converter");
  });
  // A factory that throws is also reported as a conversion error.
  EXPECT_THROW(unbuildable.append(constant(48000, 1, 512, {0.5f}), samples), AudioConversionError);

  // Rates no device uses are refused before any resampler is made.
  for (double rate : {100.0, 999.0, 1'000'000.0}) {
    EXPECT_THROW(converter.append(constant(rate, 1, 16, {0.5f}), samples), AudioConversionError)
        << rate;
  }
  // Through every refusal above, the two original samples stay untouched.
  EXPECT_EQ(samples.size(), 2u);
}

TEST(SampleRateConverter, ResamplesToSixteenKilohertzKeepingTheTone) {
  struct Case {
    double rate;
    std::uint32_t channels;
    std::uint32_t frames;
  };
  for (const auto& c :
       std::vector<Case>{{48000, 2, 4096}, {44100, 1, 4096}, {16000, 1, 4096}, {8000, 1, 1000}}) {
    SCOPED_TRACE(c.rate);
    SampleRateConverter converter;
    std::vector<float> samples;
    for (const auto& buffer : sine(c.rate, c.channels, 1000, 2.0, c.frames)) {
      converter.append(buffer, samples);
    }
    // Two seconds at 16 kHz, less what the filter still holds until it is drained.
    EXPECT_LE(samples.size(), 32000u);
    EXPECT_GE(samples.size(), 30000u);
    converter.drain(samples);
    EXPECT_NEAR(static_cast<double>(samples.size()), 32000, 1);
    // The strongest frequency in the output must still be the 1 kHz input tone, within 10 Hz.
    EXPECT_NEAR(quorvane::testing::peakFrequency(samples, 16000, 100, 4000, 10), 1000, 10);
    // The level survives: a 0.5 sine has an RMS of about 0.354.
    double sum = 0;
    // The sum starts at sample 2000, so the first eighth of a second is left out of the level.
    for (std::size_t i = 2000; i < samples.size(); ++i) sum += samples[i] * samples[i];
    EXPECT_NEAR(std::sqrt(sum / (samples.size() - 2000)), 0.3536, 0.01);
  }
}

TEST(SampleRateConverter, RateChangeMidCaptureKeepsAppending) {
  SampleRateConverter converter;
  std::vector<float> samples;
  for (const auto& buffer : sine(48000, 1, 440, 1.0, 4096)) converter.append(buffer, samples);
  const auto first = samples.size();
  for (const auto& buffer : sine(44100, 2, 440, 1.0, 4096)) converter.append(buffer, samples);
  // Each second of input, at either rate and channel count, gives more than 15000 samples before
  // draining.
  EXPECT_GT(first, 15000u);
  EXPECT_GT(samples.size() - first, 15000u);
  converter.drain(samples);
  // The first rate's tail was handed over when the rate changed: nothing of either is lost.
  EXPECT_NEAR(static_cast<double>(samples.size()), 32000, 2);
}

TEST(SampleRateConverter, DrainHandsOverTheTailOnceAndStartsAFreshStream) {
  auto probe = std::make_shared<Probe>();
  probe->held = {0.75f, 0.5f};
  auto converter = probeConverter(probe);
  std::vector<float> samples;
  EXPECT_EQ(converter.drain(samples), 0u);  // nothing appended yet: nothing to drain
  EXPECT_EQ(probe->drains, 0);

  converter.append(constant(48000, 1, 4, {0.1f}), samples);
  // A change of format ends the old stream first, so its tail comes before the new samples.
  converter.append(constant(44100, 1, 2, {0.2f}), samples);
  EXPECT_EQ(samples, (std::vector<float>{0.1f, 0.1f, 0.1f, 0.1f, 0.75f, 0.5f, 0.2f, 0.2f}));
  // drain returns the number of samples it added, here the probe's two held ones.
  EXPECT_EQ(converter.drain(samples), 2u);
  EXPECT_EQ(converter.drain(samples), 0u);  // each tail is handed over once
  // Two drains are counted, one on the format change and one explicit; the second explicit drain
  // found no resampler left.
  EXPECT_EQ(probe->drains, 2);
  converter.append(constant(44100, 1, 1, {0.3f}), samples);
  // Appending after a drain builds a fresh 44.1 kHz resampler instead of reusing the drained one.
  EXPECT_EQ(probe->builtFor, (std::vector<double>{48000, 44100, 44100}));

  // A failing drain leaves the samples as they were, and the stream has still ended.
  probe->failNext = true;
  const auto before = samples;
  EXPECT_THROW(converter.drain(samples), AudioConversionError);
  EXPECT_EQ(samples, before);
  // Even the failed drain discarded the resampler, so nothing remains to drain.
  EXPECT_EQ(converter.drain(samples), 0u);
}
