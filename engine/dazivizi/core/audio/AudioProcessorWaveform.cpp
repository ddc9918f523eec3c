// The waveform image of AudioProcessor.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "engine/dazivizi/core/audio/AudioProcessor.h"
#include "engine/dazivizi/utilities/Logging.h"

namespace dazivizi {

namespace {

// The whole pixels of one side, or none when the side cannot be an image's.
std::optional<std::size_t> pixels(double side) {
  // No image this wide or tall fits in memory; below it the byte count cannot overflow.
  constexpr double kLargest = 1u << 30;
  if (!std::isfinite(side) || side < 0 || side >= kLargest) return std::nullopt;
  return static_cast<std::size_t>(side);
}

}  // namespace

RgbaImage AudioProcessor::createWaveformImage(const std::vector<float>& audio, ImageSize size) {
  // Four times the samples of an hour and a bit: far more than any picture of a recording needs.
  constexpr std::size_t kMaxBytes = std::size_t{1} << 30;
  const auto width = pixels(size.width);
  const auto height = pixels(size.height);
  // Each side alone is below 2^30, so neither product overflows 64 bits.
  if (!width || !height || (*height > 0 && *width * 4 > kMaxBytes / *height)) {
    Logging::error("Cannot make a waveform image of that size");
    return {};
  }
  const std::size_t byteCount = *width * 4 * *height;
  RgbaImage image;
  image.width = *width;
  image.height = *height;
  image.bytesPerRow = *width * 4;
  // Zeroed first: a short sample list leaves the rest of the image clear instead of being read
  // past its end.
  image.bytes.assign(byteCount, 0);
  const std::size_t copied = std::min(byteCount, audio.size() * sizeof(float));
  if (copied > 0) std::memcpy(image.bytes.data(), audio.data(), copied);
  return image;
}

}  // namespace dazivizi
