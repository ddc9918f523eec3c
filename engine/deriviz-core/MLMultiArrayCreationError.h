/*
 * An exception for a multi-array whose pixel buffer could not be made. Instances come only from
 * the static pixelBufferFailed factory, because the constructor is private, and equality compares
 * the case alone, not the message.
 */
#pragma once

#include <stdexcept>
#include <string_view>

namespace deriviz {

// A half-precision multi-array whose pixel buffer could not be made.
class MLMultiArrayCreationError : public std::runtime_error {
 public:
  enum class Case { pixelBufferFailed };

  static MLMultiArrayCreationError pixelBufferFailed() {
    return MLMultiArrayCreationError(Case::pixelBufferFailed);
  }

  Case errorCase() const { return case_; }
  std::string_view errorDescription() const { return what(); }

  friend bool operator==(const MLMultiArrayCreationError& a, const MLMultiArrayCreationError& b) {
    return a.case_ == b.case_;
  }

 private:
  explicit MLMultiArrayCreationError(Case errorCase);

  Case case_;
};

}  // namespace deriviz
