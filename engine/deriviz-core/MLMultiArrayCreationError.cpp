/*
 * Maps each case to its fixed message, which runtime_error stores so that what() and
 * errorDescription return it.
 */
#include "engine/deriviz-core/MLMultiArrayCreationError.h"

namespace deriviz {

namespace {

const char* descriptionOf(MLMultiArrayCreationError::Case errorCase) {
  switch (errorCase) {
    case MLMultiArrayCreationError::Case::pixelBufferFailed:
      return "Failed to create IOSurface-backed pixel buffer for MLMultiArray";
  }
  return "";
}

}  // namespace

MLMultiArrayCreationError::MLMultiArrayCreationError(Case errorCase)
    : std::runtime_error(descriptionOf(errorCase)), case_(errorCase) {}

}  // namespace deriviz
