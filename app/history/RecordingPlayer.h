#pragma once

#include <filesystem>
#include <functional>
#include <memory>

namespace quorvane {

// Plays one recording file from its beginning. The History window keeps at most one.
class RecordingPlayer {
 public:
  virtual ~RecordingPlayer() = default;
  // Starts playing from the beginning; false when playback could not start. Main thread.
  virtual bool play() = 0;
  // Stops playing; nothing happens when it already stopped. Main thread.
  virtual void stop() = 0;
};

// Opens `file` for playing: a player, or null when the file cannot be read as audio.
using RecordingPlayerFactory =
    std::function<std::unique_ptr<RecordingPlayer>(const std::filesystem::path& file)>;

}  // namespace quorvane
