#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/AudioBuffer.h"
#include "platform/audio/AudioFormat.h"

namespace quorvane {

// One input device as the user sees it. Its identity is `uid`; equality compares both fields.
struct RecorderInputDevice {
  std::string uid;
  std::string name;

  const std::string& id() const { return uid; }
  friend bool operator==(const RecorderInputDevice&, const RecorderInputDevice&) = default;
};

// The audio capture seam of the recorder.
//
// Contract the recorder relies on:
// - Every buffer the input delivers reaches the tap handler on the main thread, in capture order,
//   as a copy that belongs to the handler, in the input's own rate and channel count.
// - installTap fails with RecorderError::engineUnavailable when the input's format cannot be
//   captured; while a tap is installed it does nothing at all (the new handler is not used).
// - removeTap() with no tap and stop() with the engine stopped are harmless; neither fails.
// - start() fails with the engine's own error when capture cannot start.
// - selectInputDevice leaves the engine stopped, whether it succeeds or not; a later start()
//   captures from the chosen device. It fails only with RecorderError.
class AudioEngineDriver {
 public:
  using BufferHandler = std::function<void(platform::AudioBuffer)>;

  virtual ~AudioEngineDriver() = default;
  // The format buffers will have, read afresh at every call.
  virtual platform::AudioFormat inputFormat() = 0;
  virtual void installTap(std::uint32_t bufferSize, BufferHandler onBuffer) = 0;
  virtual void removeTap() = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual std::vector<RecorderInputDevice> availableInputDevices() = 0;
  // Absent selects the system's default input.
  virtual void selectInputDevice(const std::optional<std::string>& uid) = 0;
};

}  // namespace quorvane
