/*
 * Checks that a shape's dimensions multiply exactly to the number of scalars given, rejecting
 * negative dimensions and products that overflow, and counts the scalars whichever element vector
 * the variant holds.
 */
#include "platform/ml/Tensor.h"

#include <string>

#include "platform/ml/MultiArray.h"

namespace platform::ml {

void Tensor::checkShape(const std::vector<std::int64_t>& shape, std::size_t scalarCount) {
  // Starting at 1 lets an empty shape stand for one scalar, and any zero dimension makes the
  // product 0, so {2, 0, 3} takes no scalars.
  std::size_t expected = 1;
  for (const std::int64_t dimension : shape) {
    if (dimension < 0) {
      throw ModelError(ModelError::Code::invalidShape,
                       "The shape " + describeShape(shape) + " does not describe a tensor");
    }
    // A count beyond the size type would wrap and could pass for the scalars given.
    if (__builtin_mul_overflow(expected, static_cast<std::size_t>(dimension), &expected)) {
      throw ModelError(ModelError::Code::invalidShape,
                       "The shape " + describeShape(shape) + " does not describe a tensor");
    }
  }
  if (expected != scalarCount) {
    throw ModelError(ModelError::Code::invalidShape, "A tensor of shape " + describeShape(shape) +
                                                         " cannot hold " +
                                                         std::to_string(scalarCount) + " scalars");
  }
}

std::size_t Tensor::scalarCount() const {
  return std::visit([](const auto& values) { return values.size(); }, *scalars_);
}

}  // namespace platform::ml
