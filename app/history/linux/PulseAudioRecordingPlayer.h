#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/history/RecordingPlayer.h"

namespace quorvane {

// Plays a recording through the PulseAudio server (PipeWire's too), reading it with libsndfile.
// A thread of its own writes the samples; stopping ends it within a fraction of a second.
class PulseAudioRecordingPlayer final : public RecordingPlayer {
 public:
  // The file opened for playing; null when libsndfile cannot read it as audio.
  static std::unique_ptr<PulseAudioRecordingPlayer> open(const std::filesystem::path& file);
  ~PulseAudioRecordingPlayer() override;
  PulseAudioRecordingPlayer(const PulseAudioRecordingPlayer&) = delete;
  PulseAudioRecordingPlayer& operator=(const PulseAudioRecordingPlayer&) = delete;

  // Connects a playback stream and starts writing the file from its beginning; false when the
  // server cannot be reached or refuses the stream.
  bool play() override;
  void stop() override;
  // Until the last sample has been played, or playback was stopped.
  bool isPlaying() const { return playing_.load(); }

  struct Sound;

 private:
  explicit PulseAudioRecordingPlayer(std::unique_ptr<Sound> sound);

  std::shared_ptr<Sound> sound_;
  std::thread writer_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> playing_{false};
};

// Live players for the History window.
RecordingPlayerFactory pulseAudioRecordingPlayerFactory();

}  // namespace quorvane
