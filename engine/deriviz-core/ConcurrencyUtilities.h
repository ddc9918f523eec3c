#pragma once

#include <cstdint>

namespace deriviz {

class ConcurrencyUtilities {
 public:
  ConcurrencyUtilities() = delete;
  // The number of processors currently online for the process.
  static std::int64_t activeProcessorCount();
};

}  // namespace deriviz
