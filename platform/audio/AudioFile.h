#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/audio/AudioBuffer.h"

namespace platform {

// An audio file open for reading, in any format and layout libsndfile reads, decoded to 32-bit
// float samples. Reads start at the read position and never go past the file's last frame.
// Not thread-safe: one file object belongs to one reader.
class AudioFile {
 public:
  // Throws AudioFileError naming the file and the reason when it cannot be opened or decoded,
  // holds no frames' format (rate or channels of 0) or is a folder.
  static AudioFile openForReading(const std::filesystem::path& path);

  AudioFile(AudioFile&&) noexcept;
  AudioFile& operator=(AudioFile&&) noexcept;
  ~AudioFile();

  double sampleRate() const { return sampleRate_; }
  std::uint32_t channelCount() const { return channelCount_; }
  // The file's length in frames.
  std::int64_t length() const { return length_; }
  std::int64_t framePosition() const { return position_; }
  // Throws AudioFileError for a position outside 0…length.
  void setFramePosition(std::int64_t position);

  // Reads `frames` frames (fewer when the file ends first) from the read position into `buffer`,
  // replacing its contents; `buffer` gets the file's rate and channel count and room for at
  // least `frames` frames. Returns the number read. Throws AudioFileError when the read fails or
  // the file ends before its declared length.
  std::uint32_t read(AudioBuffer& buffer, std::uint32_t frames);

 private:
  struct Handle;
  AudioFile(std::unique_ptr<Handle> handle, std::filesystem::path path);

  std::unique_ptr<Handle> handle_;
  std::filesystem::path path_;
  double sampleRate_ = 0;
  std::uint32_t channelCount_ = 0;
  std::int64_t length_ = 0;
  std::int64_t position_ = 0;
};

// Writes the valid frames of `buffer` to a new file at `path` as 32-bit float samples, of the type
// the extension names: ".wav", ".aif"/".aiff", ".caf", or ".flac" (24-bit). Throws
// AudioFileError for another extension or when the file cannot be written.
void writeAudioFile(const AudioBuffer& buffer, const std::filesystem::path& path);

}  // namespace platform
