#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/audio/AudioInput.h"
#include "platform/audio/linux/PulseAudioConnection.h"
#include "platform/audio/linux/PulseAudioRecordStream.h"

namespace platform {

// Audio input on the PulseAudio server: a device is a source, its identifier the server's index
// of the source, its name the source's description; the monitors of sinks are devices that
// capture what is played. Engines record through their own stream on the shared connection.
class PulseAudioInputSystem final : public AudioInputSystem {
 public:
  explicit PulseAudioInputSystem(std::shared_ptr<PulseAudioConnection> connection);
  // The process's one live system, made when first asked for and kept while anyone holds it.
  static std::shared_ptr<PulseAudioInputSystem> shared();

  std::optional<std::vector<AudioInputDevice>> devices() override;
  std::unique_ptr<AudioInputEngine> makeEngine() override;

 private:
  std::shared_ptr<PulseAudioConnection> connection_;
};

// An engine recording one PulseAudio source: the chosen one, else the server's default source
// (followed when the default changes). Pause corks the stream; start uncorks it.
class PulseAudioInputEngine final : public AudioInputEngine {
 public:
  explicit PulseAudioInputEngine(std::shared_ptr<PulseAudioConnection> connection);
  ~PulseAudioInputEngine() override;

  int setInputDevice(std::uint32_t deviceID) override;
  AudioFormat inputFormat() override;
  void installTap(std::uint32_t bufferSize, TapHandler handler) override;
  void removeTap() override;
  void start() override;
  void pause() override;
  void stop() override;

 private:
  std::optional<PulseAudioConnection::Source> targetSource(PulseAudioConnection::Lock& lock);

  std::shared_ptr<PulseAudioConnection> connection_;
  // Guarded by the loop lock.
  std::optional<std::uint32_t> device_;
  TapHandler tap_;
  std::uint32_t bufferSize_ = 1600;
  bool paused_ = false;
  PulseAudioRecordStream stream_{connection_};
};

}  // namespace platform
