#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/audio/AudioBuffer.h"

// The engine's additions to the audio buffer: appending, joining, reading out, saving.
namespace dazivizi {

// Appends `frameCount` frames of every channel of `source`, from `startingFrame` on, behind
// `buffer`'s frames, growing it when it is full. False, with `buffer` unchanged, when the formats
// differ (debug line "Format mismatch") or the source has too few frames (error line
// "Insufficient audio in buffer").
bool appendContents(platform::AudioBuffer& buffer, const platform::AudioBuffer& source,
                    std::int64_t startingFrame, std::uint32_t frameCount);
// All of `source`.
bool appendContents(platform::AudioBuffer& buffer, const platform::AudioBuffer& source);

// The buffers one after another, with capacity for exactly their frames; none for an empty
// list (debug line "Buffers array should not be empty") or a buffer whose format differs from
// the first one's (debug line "Failed to append buffer").
std::optional<platform::AudioBuffer> concatenating(
    const std::vector<platform::AudioBuffer>& buffers);

// The first channel's valid samples. Throws VuvezurOrovo::audioProcessingFailed "Error converting
// audio, missing floatChannelData" for a buffer without channels.
std::vector<float> asFloatArray(const platform::AudioBuffer& buffer);

// Writes the buffer to an audio file whose type follows the extension (".wav", ".aif", ".aiff",
// ".caf", ".flac"), creating missing folders on the way. Throws platform::AudioFileError or
// std::filesystem::filesystem_error.
void saveBuffer(const platform::AudioBuffer& buffer, const std::filesystem::path& url);

// The user's Downloads folder: XDG_DOWNLOAD_DIR when it is an absolute path, else
// $HOME/Downloads; none without a home.
std::optional<std::filesystem::path> getDownloadsDirectory();

// Each success's value, and none where the element is a failure; order and count kept.
template <class T>
std::vector<std::optional<T>> toOptionalArrays(
    const std::vector<std::expected<T, std::exception_ptr>>& results) {
  std::vector<std::optional<T>> values;
  values.reserve(results.size());
  for (const auto& result : results) {
    values.push_back(result ? std::optional<T>(*result) : std::nullopt);
  }
  return values;
}

}  // namespace dazivizi
