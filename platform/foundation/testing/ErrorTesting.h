#pragma once

#include <stdexcept>

namespace platform::testing {

// Runs `work` and returns the `Error` it throws; throws std::logic_error when it throws nothing.
// Any other error passes through.
template <class Error, class Work>
Error expectThrow(Work work) {
  try {
    work();
  } catch (const Error& error) {
    return error;
  }
  throw std::logic_error("the expected error was not thrown");
}

}  // namespace platform::testing
