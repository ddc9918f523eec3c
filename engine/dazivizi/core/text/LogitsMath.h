#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/ml/MultiArray.h"

// Vocabulary-wide arithmetic on a decoder step's half-precision logits, done straight on the
// array's storage. Every decoded token runs these over tens of thousands of entries, so they use
// the processor's vector units when it has them (AVX-512, or AVX2 with F16C and FMA) and plain
// loops otherwise.
namespace dazivizi::logits {

// The logits' elements in row-major order as half-precision bit patterns: the array's own
// storage when its elements lie next to each other, else a gathered copy. Throws
// platform::ml::ModelError unless the array holds float16 elements.
class HalfView {
 public:
  explicit HalfView(const platform::ml::MultiArray& array);
  std::span<const std::uint16_t> bits() const { return bits_; }
  std::size_t size() const { return bits_.size(); }
  float operator[](std::size_t i) const;

 private:
  std::vector<std::uint16_t> copy_;
  std::span<const std::uint16_t> bits_;
};

// The largest value (NaN ignored); negative infinity for an empty span.
float maxValue(std::span<const std::uint16_t> bits);
// The first position of the largest value; 0 for an empty span.
std::size_t argMax(std::span<const std::uint16_t> bits);
// Σ exp((x − shift) × scale) in single precision, with `shift` at least every x and `scale`
// positive. Each term is accurate to 3 parts in 10⁶ (far finer than the half-precision logits
// themselves); terms below 2⁻¹²⁶ count as that.
float sumExp(std::span<const std::uint16_t> bits, float shift, float scale);

// Whether some value is at least `value`; it stops at the first one found.
bool anyAtLeast(std::span<const std::uint16_t> bits, float value);

// log Σ exp(x): the log of the total probability mass before normalisation.
float logSumExp(std::span<const std::uint16_t> bits);

}  // namespace dazivizi::logits
