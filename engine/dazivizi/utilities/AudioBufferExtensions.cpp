/*
 * Helpers around platform::AudioBuffer. appendContents checks the formats and the frame range
 * before handing the copy to AudioBuffer::append. concatenating builds one buffer sized for the
 * total frame count and fills it with appendContents. asFloatArray copies out a single channel,
 * saveBuffer makes the parent folder before writing the file, and getDownloadsDirectory reads only
 * the environment.
 */
#include "engine/dazivizi/utilities/AudioBufferExtensions.h"

#include <cstdlib>
#include <limits>

#include "engine/dazivizi/utilities/Logging.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "platform/audio/AudioFile.h"

namespace dazivizi {

bool appendContents(platform::AudioBuffer& buffer, const platform::AudioBuffer& source,
                    std::int64_t startingFrame, std::uint32_t frameCount) {
  if (buffer.format() != source.format()) {
    Logging::debug("Format mismatch");
    return false;
  }
  // The range is checked in 64 bits before the start is narrowed for append. A negative start is
  // refused, and so is start 90 with count 20 on a 100-frame source, since 110 > 100.
  if (startingFrame < 0 ||
      startingFrame + static_cast<std::int64_t>(frameCount) > source.frameLength()) {
    Logging::error("Insufficient audio in buffer");
    return false;
  }
  // A length_error from append becomes a false return instead of an exception.
  try {
    buffer.append(source, static_cast<std::uint32_t>(startingFrame), frameCount);
  } catch (const std::length_error&) {
    Logging::error("Insufficient space in buffer");
    return false;
  }
  return true;
}

bool appendContents(platform::AudioBuffer& buffer, const platform::AudioBuffer& source) {
  return appendContents(buffer, source, 0, source.frameLength());
}

std::optional<platform::AudioBuffer> concatenating(
    const std::vector<platform::AudioBuffer>& buffers) {
  if (buffers.empty()) {
    Logging::debug("Buffers array should not be empty");
    return std::nullopt;
  }
  std::uint64_t total = 0;
  for (const auto& buffer : buffers) total += buffer.frameLength();
  // The joined buffer's capacity is a 32-bit frame count, so a larger sum gives none instead of a
  // wrapped capacity.
  if (total > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const auto& first = buffers.front();
  // Sample rate and channel count come from the first buffer, so a later buffer of another format
  // fails in appendContents' format check.
  platform::AudioBuffer joined(first.sampleRate(), first.channelCount(),
                               static_cast<std::uint32_t>(total));
  for (const auto& buffer : buffers) {
    if (!appendContents(joined, buffer)) {
      Logging::debug("Failed to append buffer");
      return std::nullopt;
    }
  }
  return joined;
}

std::vector<float> asFloatArray(const platform::AudioBuffer& buffer) {
  if (buffer.channelCount() == 0) {
    throw VuvezurOrovo::audioProcessingFailed("Error converting audio, missing floatChannelData");
  }
  // Only channel 0 is read; any further channels are dropped.
  const auto channel = buffer.channel(0);
  return {channel.begin(), channel.end()};
}

void saveBuffer(const platform::AudioBuffer& buffer, const std::filesystem::path& url) {
  const auto folder = url.parent_path();
  // A bare file name has an empty parent, meaning the current folder, and nothing is created.
  if (!folder.empty() && !std::filesystem::exists(folder)) {
    std::filesystem::create_directories(folder);
  }
  platform::writeAudioFile(buffer, url);
}

std::optional<std::filesystem::path> getDownloadsDirectory() {
  if (const char* xdg = std::getenv("XDG_DOWNLOAD_DIR"); xdg != nullptr) {
    const std::filesystem::path path(xdg);
    // A relative XDG_DOWNLOAD_DIR is ignored, and the HOME fallback is used instead.
    if (path.is_absolute()) return path;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home) / "Downloads";
}

}  // namespace dazivizi
