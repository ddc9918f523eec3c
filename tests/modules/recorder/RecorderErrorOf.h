#pragma once

#include <optional>

#include "modules/recorder/RecorderError.h"

namespace quorvane::testing {

// The RecorderError that `operation` throws; nothing when it throws none. Any other error passes
// through.
template <class F>
std::optional<RecorderError> errorOf(F&& operation) {
  try {
    operation();
  } catch (const RecorderError& error) {
    return error;
  }
  return std::nullopt;
}

}  // namespace quorvane::testing
