#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/dazivizi/core/audio/AudioProcessor.h"
#include "engine/dazivizi/testing/EngineLogCapture.h"

namespace dazivizi {
namespace {

// The pixel a sample becomes: its four bytes in memory order as blue, green, red, alpha.
RgbaImage::Pixel pixelOf(float sample) {
  std::uint8_t bytes[4];
  std::memcpy(bytes, &sample, 4);
  return {bytes[2], bytes[1], bytes[0], bytes[3]};
}

TEST(WaveformImage, EachSampleIsOnePixelRowAfterRow) {
  // One period of a sine over 8 samples, in a 4 x 2 image.
  std::vector<float> wave(8);
  for (std::size_t i = 0; i < wave.size(); ++i) {
    wave[i] = std::sin(2.0f * 3.14159265f * static_cast<float>(i) / 8.0f);
  }
  const auto image = AudioProcessor::createWaveformImage(wave, {4.9, 2.0});
  ASSERT_EQ(image.width, 4u);
  ASSERT_EQ(image.height, 2u);
  EXPECT_EQ(image.bytesPerRow, 16u);
  ASSERT_EQ(image.bytes.size(), 32u);
  for (std::size_t y = 0; y < 2; ++y) {
    for (std::size_t x = 0; x < 4; ++x) {
      EXPECT_EQ(image.pixel(x, y), pixelOf(wave[y * 4 + x])) << x << ", " << y;
    }
  }
  // 1.0 is 0x3f800000: red 0x80 and alpha 0x3f; 0 is a clear pixel.
  EXPECT_EQ(AudioProcessor::createWaveformImage({0.0f, 1.0f}, {2, 1}).pixel(1, 0),
            (RgbaImage::Pixel{0x80, 0x00, 0x00, 0x3f}));
  EXPECT_EQ(AudioProcessor::createWaveformImage({0.0f, 1.0f}, {2, 1}).pixel(0, 0),
            RgbaImage::Pixel{});
}

TEST(WaveformImage, TooFewSamplesLeaveTheRestClearAndAnImpossibleSizeGivesNoImage) {
  const auto image = AudioProcessor::createWaveformImage({0.5f, -0.5f, 0.25f}, {2, 2});
  EXPECT_EQ(image.pixel(0, 1), pixelOf(0.25f));
  EXPECT_EQ(image.pixel(1, 1), RgbaImage::Pixel{});
  EXPECT_TRUE(AudioProcessor::createWaveformImage({}, {0, 0}).bytes.empty());

  testing::EngineLogCapture log(Logging::LogLevel::error);
  // Each side of the last two fits, their product does not (2^31 bytes, and nearly 2^62).
  for (const ImageSize size :
       {ImageSize{-1, 2}, ImageSize{std::nan(""), 2},
        ImageSize{2, std::numeric_limits<double>::infinity()}, ImageSize{1 << 15, 1 << 14},
        ImageSize{(1 << 30) - 1, (1 << 30) - 1}}) {
    const auto none = AudioProcessor::createWaveformImage({1, 2, 3, 4}, size);
    EXPECT_EQ(none.width, 0u);
    EXPECT_TRUE(none.bytes.empty());
  }
  EXPECT_TRUE(log.contains("Cannot make a waveform image of that size"));
}

}  // namespace
}  // namespace dazivizi
