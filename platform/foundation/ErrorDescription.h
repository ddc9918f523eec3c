#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace platform {

// The text of a caught error for a status line or a log: its what(), or `unknown` for anything
// that is no std::exception.
inline std::string errorDescription(const std::exception_ptr& error,
                                    std::string_view unknown = "An unknown error occurred.") {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return std::string(unknown);
  }
}

}  // namespace platform
