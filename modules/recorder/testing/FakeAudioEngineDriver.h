#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/recorder/AudioEngineDriver.h"
#include "modules/recorder/RecorderError.h"
#include "platform/foundation/Executor.h"

namespace quorvane::testing {

// An audio engine in memory. Tests configure its input and failures through the public fields,
// feed it buffers with deliver(), and read back what the recorder asked of it in `calls`.
class FakeAudioEngineDriver final : public AudioEngineDriver {
 public:
  explicit FakeAudioEngineDriver(std::shared_ptr<platform::MainExecutor> main);

  // What the input delivers; installTap refuses anything but a valid deinterleaved float format.
  platform::AudioFormat format = platform::AudioFormat::deinterleavedFloat(48000, 1);
  std::vector<RecorderInputDevice> devices;
  // When set, installTap / start throw a std::runtime_error with this text.
  std::optional<std::string> installTapFailure;
  std::optional<std::string> startFailure;
  // When set, selectInputDevice throws it after stopping the engine.
  std::optional<RecorderError> selectFailure;

  // Every call in order: "installTap(4096)", "removeTap", "start", "stop",
  // "selectInputDevice(<uid>)" or "selectInputDevice(default)".
  std::vector<std::string> calls;
  bool tapInstalled() const { return handler_ != nullptr; }
  bool running() const { return running_; }
  // The device the last successful selection chose; absent is the default input.
  const std::optional<std::string>& selectedDevice() const { return selected_; }

  // Queues the buffer on the main executor for the installed tap, as the live engine does from
  // its audio thread. Dropped when no tap is installed or the engine is not running.
  void deliver(platform::AudioBuffer buffer);
  // A buffer of `frames` frames in the current format, every sample `value`.
  platform::AudioBuffer makeBuffer(std::uint32_t frames, float value = 0.1f) const;
  // deliver(makeBuffer(frames, value)) `count` times.
  void deliverFrames(std::uint32_t frames, float value = 0.1f, int count = 1);

  platform::AudioFormat inputFormat() override { return format; }
  void installTap(std::uint32_t bufferSize, BufferHandler onBuffer) override;
  void removeTap() override;
  void start() override;
  void stop() override;
  std::vector<RecorderInputDevice> availableInputDevices() override { return devices; }
  void selectInputDevice(const std::optional<std::string>& uid) override;

 private:
  std::shared_ptr<platform::MainExecutor> main_;
  BufferHandler handler_;
  bool running_ = false;
  std::optional<std::string> selected_;
};

}  // namespace quorvane::testing
