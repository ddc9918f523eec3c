/*
 * Plays an audio file through a PulseAudio simple-API stream. open() reads and checks the file
 * with libsndfile. play() opens a stream that matches the file's rate and channel count, then
 * starts a writer thread that owns that stream and feeds it in blocks. stop() raises an atomic
 * flag that the thread checks between blocks, then joins the thread. The flag and playing_ are the
 * only state the caller's thread and the writer share, besides the Sound that both hold a
 * reference to.
 */
#include "app/history/linux/PulseAudioRecordingPlayer.h"

#include <pulse/error.h>
#include <pulse/simple.h>
#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/history/HistoryLogger.h"

namespace quorvane {

namespace {

// Frames written at a time: about 20 ms at 48 kHz, so that a stop is noticed quickly.
constexpr sf_count_t kFramesPerWrite = 1024;

}  // namespace

// Owns the libsndfile handle and closes it when destroyed, so every early return in open()
// releases the file.
struct PulseAudioRecordingPlayer::Sound {
  SNDFILE* file = nullptr;
  SF_INFO info{};
  ~Sound() {
    if (file) sf_close(file);
  }
};

std::unique_ptr<PulseAudioRecordingPlayer> PulseAudioRecordingPlayer::open(
    const std::filesystem::path& file) {
  auto sound = std::make_unique<Sound>();
  // On success sf_open fills info with the frame count, rate and channels; it returns null when
  // the file cannot be read as audio.
  sound->file = sf_open(file.c_str(), SFM_READ, &sound->info);
  if (!sound->file) return nullptr;
  const auto& info = sound->info;
  // Rejects empty files, and rates or channel counts PulseAudio cannot take; this also keeps the
  // narrowing casts in play() in range.
  if (info.frames <= 0 || info.samplerate <= 0 || info.channels <= 0 ||
      static_cast<unsigned>(info.channels) > PA_CHANNELS_MAX ||
      static_cast<unsigned>(info.samplerate) > PA_RATE_MAX) {
    return nullptr;
  }
  // The constructor is private, so make_unique cannot reach it and new is used directly.
  return std::unique_ptr<PulseAudioRecordingPlayer>(
      new PulseAudioRecordingPlayer(std::move(sound)));
}

PulseAudioRecordingPlayer::PulseAudioRecordingPlayer(std::unique_ptr<Sound> sound)
    : sound_(std::move(sound)) {}

PulseAudioRecordingPlayer::~PulseAudioRecordingPlayer() {
  stop();
}

bool PulseAudioRecordingPlayer::play() {
  // Joins any earlier writer first, so at most one thread writes, and rewinds so each play starts
  // at frame 0.
  stop();
  if (sf_seek(sound_->file, 0, SEEK_SET) != 0) return false;
  pa_sample_spec sampleFormat{};
  // sf_readf_float converts whatever the file holds to floats, so the stream always takes
  // native-endian float samples.
  sampleFormat.format = PA_SAMPLE_FLOAT32NE;
  sampleFormat.rate = static_cast<std::uint32_t>(sound_->info.samplerate);
  sampleFormat.channels = static_cast<std::uint8_t>(sound_->info.channels);
  // A short server buffer, so that stopping silences the sound at once.
  pa_buffer_attr buffer{};
  buffer.maxlength = static_cast<std::uint32_t>(-1);
  // The target buffer is 100 ms of audio in bytes; for example 48 kHz stereo float gives 48000 ×
  // 0.1 × 2 × 4 = 38400 bytes. The fields set to -1 leave the choice to the server.
  buffer.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(100'000, &sampleFormat));
  buffer.prebuf = static_cast<std::uint32_t>(-1);
  buffer.minreq = static_cast<std::uint32_t>(-1);
  buffer.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "Quorvane", PA_STREAM_PLAYBACK, nullptr, "Recording",
                                    &sampleFormat, nullptr, &buffer, &error);
  if (!stream) {
    historyLogger().error(std::string("Playback could not start: ") + pa_strerror(error));
    return false;
  }
  // Both flags are set before the thread starts, so isPlaying() is already true when play()
  // returns, and the stop() above cannot end this run.
  stopRequested_ = false;
  playing_ = true;
  // The lambda holds its own reference to the Sound; the stream belongs to the thread, which frees
  // it.
  writer_ = std::thread([this, stream, sound = sound_] {
    const auto channels = static_cast<std::size_t>(sound->info.channels);
    std::vector<float> samples(static_cast<std::size_t>(kFramesPerWrite) * channels);
    int failure = 0;
    bool failed = false;
    while (!stopRequested_) {
      const sf_count_t frames = sf_readf_float(sound->file, samples.data(), kFramesPerWrite);
      // End of file, or a failed read, ends the loop without marking a failure, so what was
      // written is drained.
      if (frames <= 0) break;
      const auto bytes = static_cast<std::size_t>(frames) * channels * sizeof(float);
      if (pa_simple_write(stream, samples.data(), bytes, &failure) < 0) {
        failed = true;
        break;
      }
    }
    // A stop discards audio still buffered on the server; a natural end waits for it to play out;
    // a failed write is only logged.
    if (stopRequested_) {
      pa_simple_flush(stream, &failure);
    } else if (!failed) {
      pa_simple_drain(stream, &failure);
    } else {
      historyLogger().error(std::string("Playback stopped: ") + pa_strerror(failure));
    }
    pa_simple_free(stream);
    // Cleared only after the stream is freed, so isPlaying() stays true until the server
    // connection is gone.
    playing_ = false;
  });
  return true;
}

// Works when nothing plays. It blocks until the writer finishes its current write; the flag stays
// raised until the next play().
void PulseAudioRecordingPlayer::stop() {
  stopRequested_ = true;
  if (writer_.joinable()) writer_.join();
}

RecordingPlayerFactory pulseAudioRecordingPlayerFactory() {
  // The returned unique_ptr converts to the base RecordingPlayer pointer; it is null when open()
  // fails.
  return [](const std::filesystem::path& file) -> std::unique_ptr<RecordingPlayer> {
    return PulseAudioRecordingPlayer::open(file);
  };
}

}  // namespace quorvane
