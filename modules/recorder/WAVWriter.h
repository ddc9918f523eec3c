#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace quorvane {

// Writes a recording as a canonical 44-byte-header RIFF WAVE file: 16 kHz, mono, 16-bit signed
// little-endian PCM, a "fmt " chunk and a "data" chunk and nothing else. Holds only how it
// trusts the recordings folder; safe to use from any thread.
class WAVWriter {
 public:
  // How the folder that holds the file is checked.
  enum class Folder {
    // A folder among the user's own data: missing folders are made owner-only (0700); an
    // existing one must be a directory of this user and is made owner-only, but when it is a
    // symbolic link (the user put the recordings elsewhere) its target is used as it stands.
    userData,
    // A private folder in a place that other users can write to: it must be a real directory
    // (never a link) of this user, and is made owner-only.
    privateTemporary,
  };

  explicit WAVWriter(Folder folder = Folder::userData) : folder_(folder) {}

  // Creates the containing folder as `Folder` says and a new file at `path` with mode 0600; an
  // existing file at `path` is never opened or replaced.
  // Samples are clamped to −1…1 and scaled to the full 16-bit range, rounding to nearest.
  // Throws RecorderError::fileWriteFailed; nothing is created for an empty array, and a file
  // that could not be finished is removed.
  void write(std::span<const float> samples, const std::filesystem::path& path) const;

  // The 16-bit value a float sample becomes: 0 stays 0, −1 is −32768, 1 is 32767, NaN is 0.
  static std::int16_t pcmValue(float sample);

 private:
  Folder folder_;
};

}  // namespace quorvane
