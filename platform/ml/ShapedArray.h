#pragma once

#include <cstdint>
#include <vector>

namespace platform::ml {

// A shape and its scalars in row-major order: the plain value form of a tensor's contents.
template <class T>
struct ShapedArray {
  std::vector<std::int64_t> shape;
  std::vector<T> scalars;
};

}  // namespace platform::ml
