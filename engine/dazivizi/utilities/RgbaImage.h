#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dazivizi {

// Width and height of an image, in pixels, as the caller measures them.
struct ImageSize {
  double width = 0;
  double height = 0;
};

// A plain 8-bit-per-component RGBA image: `height` rows of `bytesPerRow` bytes, 4 bytes per
// pixel. The pixels are stored as 32-bit little-endian words with alpha first and the colour
// premultiplied by it, so each pixel's bytes in memory are blue, green, red, alpha.
struct RgbaImage {
  struct Pixel {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 0;
    friend bool operator==(const Pixel&, const Pixel&) = default;
  };

  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t bytesPerRow = 0;
  std::vector<std::uint8_t> bytes;

  // The pixel at column `x` of row `y` (both below the image's size).
  Pixel pixel(std::size_t x, std::size_t y) const {
    const std::uint8_t* at = bytes.data() + y * bytesPerRow + x * 4;
    return {at[2], at[1], at[0], at[3]};
  }
};

}  // namespace dazivizi
