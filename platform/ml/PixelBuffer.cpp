/*
 * Creates zeroed half-float pixel buffers whose rows are padded to kRowAlignment, and frees them
 * with the matching aligned delete. create checks the format, then the size against overflow and a
 * 16 GiB cap, before allocating, and reports failure as a Status through std::expected instead of
 * throwing. A process-wide counter lets ScopedCreationFailure force allocationFailed for as long
 * as any such guard is alive.
 */
#include "platform/ml/PixelBuffer.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <new>

namespace platform::ml {

namespace {

// Counts the live ScopedCreationFailure guards; it is atomic so that guards on any thread affect
// creation on all threads, and nested guards add up.
std::atomic<int> injectedFailures{0};

constexpr std::size_t kBytesPerPixel = 2;
// Far beyond any model tensor; keeps a corrupt shape from asking for absurd memory.
constexpr std::size_t kMaxBytes = std::size_t{1} << 34;

}  // namespace

PixelBuffer::ScopedCreationFailure::ScopedCreationFailure() {
  injectedFailures.fetch_add(1);
}
PixelBuffer::ScopedCreationFailure::~ScopedCreationFailure() {
  injectedFailures.fetch_sub(1);
}

void PixelBuffer::FreeAligned::operator()(std::byte* memory) const {
  ::operator delete[](memory, std::align_val_t{kRowAlignment});
}

PixelBuffer::PixelBuffer(std::size_t width, std::size_t height, std::size_t bytesPerRow,
                         Format format, bool surfaceBacked,
                         std::unique_ptr<std::byte, FreeAligned> memory)
    : width_(width),
      height_(height),
      bytesPerRow_(bytesPerRow),
      format_(format),
      surfaceBacked_(surfaceBacked),
      memory_(std::move(memory)) {}

std::expected<std::shared_ptr<PixelBuffer>, PixelBuffer::Status> PixelBuffer::create(
    std::size_t width, std::size_t height, Format format, bool surfaceBacked) {
  if (injectedFailures.load() > 0) return std::unexpected(Status::allocationFailed);
  if (format != Format::oneComponent16Half) return std::unexpected(Status::invalidFormat);
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (width == 0 || height == 0) return std::unexpected(Status::invalidSize);
  // Keeps width * 2 plus the rounding from overflowing size_t.
  if (width > (kMax - kRowAlignment) / kBytesPerPixel) return std::unexpected(Status::invalidSize);
  const std::size_t rowBytes =
      (width * kBytesPerPixel + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
  // Division-based test that rowBytes * height fits in size_t.
  if (height > kMax / rowBytes) return std::unexpected(Status::invalidSize);
  const std::size_t total = rowBytes * height;
  if (total > kMaxBytes) return std::unexpected(Status::invalidSize);

  std::byte* raw = static_cast<std::byte*>(
      ::operator new[](total, std::align_val_t{kRowAlignment}, std::nothrow));
  if (raw == nullptr) return std::unexpected(Status::allocationFailed);
  std::memset(raw, 0, total);
  // The block is owned before the PixelBuffer is allocated, so it is freed if that allocation
  // throws.
  std::unique_ptr<std::byte, FreeAligned> memory(raw);
  return std::shared_ptr<PixelBuffer>(
      new PixelBuffer(width, height, rowBytes, format, surfaceBacked, std::move(memory)));
}

}  // namespace platform::ml
