#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/AudioBuffer.h"
#include "platform/audio/AudioFormat.h"

namespace platform {

// An audio engine with one input: a device to capture from (the system's default until one is
// chosen), a tap that receives the captured buffers, and start, pause and stop. One engine serves
// one capture.
//
// The tap handler runs on the engine's own delivery thread, one buffer after the other, never on
// the caller's thread. Once stop() or removeTap() returns, the handler is not called again. The
// handler must not start, pause or stop its own engine.
class AudioInputEngine {
 public:
  using TapHandler = std::function<void(AudioBuffer)>;

  virtual ~AudioInputEngine() = default;
  // Makes the device of this identifier the input. Answers 0, or a negative status code when the
  // device cannot be chosen; the input then stays as it was.
  virtual int setInputDevice(std::uint32_t deviceID) = 0;
  // The input's rate and channel count (32-bit float, deinterleaved), read afresh; invalid when
  // there is no input to capture from.
  virtual AudioFormat inputFormat() = 0;
  // Buffers of about `bufferSize` frames of the input format go to `handler`; replaces an
  // earlier tap.
  virtual void installTap(std::uint32_t bufferSize, TapHandler handler) = 0;
  virtual void removeTap() = 0;
  // Starts delivery, or continues it after pause(). Throws the system's error when it cannot.
  virtual void start() = 0;
  // Holds delivery; start() continues it. Never fails.
  virtual void pause() = 0;
  // Ends delivery, removes the tap and lets go of the input. Never fails.
  virtual void stop() = 0;
};

// One audio device of the system as capture sees it.
struct AudioInputDevice {
  std::uint32_t id = 0;
  std::string name;  // empty when the system reports none
  std::uint32_t inputChannelCount = 0;
  bool isMonitor = false;  // it captures what is played, not a microphone
  bool isDefault = false;  // the system's default input
  friend bool operator==(const AudioInputDevice&, const AudioInputDevice&) = default;
};

// The system's audio devices and the engines that capture from them.
class AudioInputSystem {
 public:
  virtual ~AudioInputSystem() = default;
  // Every device in the system's order; absent when the system cannot be asked.
  virtual std::optional<std::vector<AudioInputDevice>> devices() = 0;
  virtual std::unique_ptr<AudioInputEngine> makeEngine() = 0;
};

}  // namespace platform
