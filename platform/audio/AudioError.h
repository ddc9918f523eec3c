#pragma once

#include <stdexcept>
#include <string>

namespace platform {

// Audio that could not be converted: a rate no resampler takes, a resampler that failed, or a
// buffer too large to hold.
class AudioConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An audio file that could not be opened or read; the message names the file and the reason.
class AudioFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace platform
