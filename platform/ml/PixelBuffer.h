#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

namespace platform::ml {

// Stands in for a surface-backed image buffer: `height` rows of `width` pixels, each row padded
// to a multiple of kRowAlignment bytes, as graphics surfaces are. Half-precision multi-arrays are
// laid over such buffers, so their row strides can exceed their last dimension.
class PixelBuffer {
 public:
  // One 16-bit half-float component per pixel ('L00h').
  enum class Format : std::uint32_t { oneComponent16Half = 0x4c303068 };

  enum class Status {
    success = 0,
    invalidSize,  // a zero or overflowing width or height
    invalidFormat,
    allocationFailed,  // the memory could not be had, or a test asked creation to fail
  };

  static constexpr std::size_t kRowAlignment = 64;

  static std::expected<std::shared_ptr<PixelBuffer>, Status> create(std::size_t width,
                                                                    std::size_t height,
                                                                    Format format,
                                                                    bool surfaceBacked = true);

  // While alive, every creation on any thread fails with allocationFailed. Scopes nest.
  class ScopedCreationFailure {
   public:
    ScopedCreationFailure();
    ~ScopedCreationFailure();
    ScopedCreationFailure(const ScopedCreationFailure&) = delete;
    ScopedCreationFailure& operator=(const ScopedCreationFailure&) = delete;
  };

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  std::size_t byteCount() const { return bytesPerRow_ * height_; }
  Format format() const { return format_; }
  bool isSurfaceBacked() const { return surfaceBacked_; }
  std::byte* baseAddress() const { return memory_.get(); }

 private:
  struct FreeAligned {
    void operator()(std::byte* memory) const;
  };

  PixelBuffer(std::size_t width, std::size_t height, std::size_t bytesPerRow, Format format,
              bool surfaceBacked, std::unique_ptr<std::byte, FreeAligned> memory);

  std::size_t width_;
  std::size_t height_;
  std::size_t bytesPerRow_;
  Format format_;
  bool surfaceBacked_;
  std::unique_ptr<std::byte, FreeAligned> memory_;
};

}  // namespace platform::ml
