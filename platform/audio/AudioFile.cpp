/*
 * Wraps libsndfile for reading and writing audio files. openForReading checks the path and the
 * decoded header, then builds an AudioFile around a Handle that owns the SNDFILE and a scratch
 * array. read pulls interleaved frames into that array and splits them into an AudioBuffer's
 * channels; writeAudioFile interleaves a buffer's channels before writing. The file object tracks
 * its own read position and moves it only after a successful seek or a full read, putting
 * libsndfile back to that position when a read comes up short.
 */
#include "platform/audio/AudioFile.h"

#include <fmt/format.h>
#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/audio/AudioError.h"

namespace platform {

namespace {

// libsndfile keeps the reason a file could not be opened in one buffer for the whole process,
// so opening and reading that reason go one at a time.
SNDFILE* openFile(const std::filesystem::path& path, int mode, SF_INFO& info,
                  std::string_view failure) {
  static std::mutex opening;
  std::lock_guard lock(opening);
  SNDFILE* file = sf_open(path.c_str(), mode, &info);
  if (file == nullptr) {
    throw AudioFileError(
        fmt::format("The file {} {}: {}", path.string(), failure, sf_strerror(nullptr)));
  }
  return file;
}

}  // namespace

struct AudioFile::Handle {
  SNDFILE* file = nullptr;
  SF_INFO info{};
  std::vector<float> interleaved;  // one read's frames before they are split into channels
  // Closing here means that a throw after sf_open in openForReading still closes the file, since
  // the unique_ptr destroys the handle.
  ~Handle() {
    if (file != nullptr) sf_close(file);
  }
};

// The members after handle_ read through it, which works because handle_ is declared first and so
// is initialized first.
AudioFile::AudioFile(std::unique_ptr<Handle> handle, std::filesystem::path path)
    : handle_(std::move(handle)),
      path_(std::move(path)),
      sampleRate_(handle_->info.samplerate),
      channelCount_(static_cast<std::uint32_t>(handle_->info.channels)),
      length_(handle_->info.frames) {}

AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;
AudioFile::~AudioFile() = default;

AudioFile AudioFile::openForReading(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload keeps a missing path from throwing here; sf_open then reports it.
  if (std::filesystem::is_directory(path, error)) {
    throw AudioFileError(
        fmt::format("The file {} couldn't be opened: it is a folder", path.string()));
  }
  auto handle = std::make_unique<Handle>();
  handle->file = openFile(path, SFM_READ, handle->info, "couldn't be opened");
  if (handle->info.samplerate <= 0 || handle->info.channels <= 0 || handle->info.frames < 0) {
    throw AudioFileError(
        fmt::format("The file {} couldn't be opened: it holds no audio format", path.string()));
  }
  // Samples as floats at full scale 1.0, whatever the file stores.
  sf_command(handle->file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  return AudioFile(std::move(handle), path);
}

void AudioFile::setFramePosition(std::int64_t position) {
  // The length itself is allowed: it leaves the position at the end, where reads return 0 frames.
  if (position < 0 || position > length_) {
    throw AudioFileError(fmt::format("{}: frame {} is outside the file's {} frames", path_.string(),
                                     position, length_));
  }
  if (sf_seek(handle_->file, position, SEEK_SET) < 0) {
    throw AudioFileError(
        fmt::format("{}: cannot seek: {}", path_.string(), sf_strerror(handle_->file)));
  }
  position_ = position;
}

std::uint32_t AudioFile::read(AudioBuffer& buffer, std::uint32_t frames) {
  // Clamped to the frames left: at position 900 of 1000, asking for 256 frames reads 100.
  const auto wanted = static_cast<std::uint32_t>(
      std::min<std::int64_t>(frames, std::max<std::int64_t>(0, length_ - position_)));
  // A new buffer is made only when the rate, the channel count or the room for `frames` does not
  // fit, and it keeps the larger capacity; otherwise the caller's allocation is reused.
  if (buffer.sampleRate() != sampleRate_ || buffer.channelCount() != channelCount_ ||
      buffer.frameCapacity() < frames) {
    buffer = AudioBuffer(sampleRate_, channelCount_, std::max(frames, buffer.frameCapacity()));
  }
  // Emptied first, so a read at the end still leaves a buffer with no valid frames.
  buffer.setFrameLength(0);
  if (wanted == 0) return 0;
  // The scratch array lives in the handle, so repeated reads reuse its allocation.
  auto& interleaved = handle_->interleaved;
  interleaved.resize(static_cast<std::size_t>(wanted) * channelCount_);
  const sf_count_t got = sf_readf_float(handle_->file, interleaved.data(), wanted);
  if (got < 0 || got != static_cast<sf_count_t>(wanted)) {
    // The position is unknown after a failed read: put it back where the read began.
    sf_seek(handle_->file, position_, SEEK_SET);
    // With no library error, the read was short: at position 900 with 40 frames read, the message
    // says the file ends after 940 of its 1000 frames.
    const int code = sf_error(handle_->file);
    throw AudioFileError(fmt::format(
        "{}: {}", path_.string(),
        code != SF_ERR_NO_ERROR ? std::string(sf_strerror(handle_->file))
                                : fmt::format("the file ends after {} of its {} frames",
                                              position_ + std::max<sf_count_t>(got, 0), length_)));
  }
  buffer.setFrameLength(wanted);
  for (std::uint32_t c = 0; c < channelCount_; ++c) {
    auto channel = buffer.channel(c);
    for (std::uint32_t f = 0; f < wanted; ++f) {
      channel[f] = interleaved[static_cast<std::size_t>(f) * channelCount_ + c];
    }
  }
  position_ += wanted;
  return wanted;
}

void writeAudioFile(const AudioBuffer& buffer, const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  // Lower-cased so that ".WAV" and ".wav" choose the same type.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int type = 0;
  if (extension == ".wav") type = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  if (extension == ".aif" || extension == ".aiff") type = SF_FORMAT_AIFF | SF_FORMAT_FLOAT;
  if (extension == ".caf") type = SF_FORMAT_CAF | SF_FORMAT_FLOAT;
  if (extension == ".flac") type = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
  if (type == 0 || buffer.channelCount() == 0) {
    throw AudioFileError(
        fmt::format("{}: no audio file type for \"{}\"", path.string(), extension));
  }
  SF_INFO info{};
  // The rate is rounded to the whole number libsndfile takes, so 44100.4 becomes 44100.
  info.samplerate = static_cast<int>(std::lround(buffer.sampleRate()));
  info.channels = static_cast<int>(buffer.channelCount());
  info.format = type;
  SNDFILE* file = openFile(path, SFM_WRITE, info, "couldn't be written");
  const std::uint32_t frames = buffer.frameLength();
  std::vector<float> interleaved(static_cast<std::size_t>(frames) * buffer.channelCount());
  for (std::uint32_t c = 0; c < buffer.channelCount(); ++c) {
    const auto channel = buffer.channel(c);
    for (std::uint32_t f = 0; f < frames; ++f) {
      interleaved[static_cast<std::size_t>(f) * buffer.channelCount() + c] = channel[f];
    }
  }
  const sf_count_t written = sf_writef_float(file, interleaved.data(), frames);
  // The reason is read before sf_close, because the handle may not be used after it is closed.
  const std::string reason = sf_strerror(file);
  const int closed = sf_close(file);
  if (written != static_cast<sf_count_t>(frames) || closed != 0) {
    throw AudioFileError(fmt::format("{}: cannot be written: {}", path.string(), reason));
  }
}

}  // namespace platform
