#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "modules/recorder/AudioEngineDriver.h"
#include "platform/audio/linux/PulseAudioConnection.h"
#include "platform/audio/linux/PulseAudioRecordStream.h"
#include "platform/foundation/Executor.h"

namespace quorvane {

// Capture from a PulseAudio source. A recording stream asks for 32-bit float samples at the
// source's own rate, channel count and channel map, in fragments of about the tap's buffer size;
// each fragment is copied (deinterleaved) on PulseAudio's thread and posted to the main executor,
// which runs the tap handler in capture order. Input devices are the server's sources without the
// monitors of its sinks; a device's UID is the source's name, its name the source's description.
//
// Called on the main thread only. The tap handler and the stream are touched only with the
// connection's loop lock held, so the capture callback never sees them change under it.
class PulseAudioEngineDriver final : public AudioEngineDriver {
 public:
  PulseAudioEngineDriver(std::shared_ptr<platform::PulseAudioConnection> connection,
                         std::shared_ptr<platform::MainExecutor> main);
  ~PulseAudioEngineDriver() override;
  PulseAudioEngineDriver(const PulseAudioEngineDriver&) = delete;
  PulseAudioEngineDriver& operator=(const PulseAudioEngineDriver&) = delete;

  // The format of the source the next start() captures from; invalid when there is none.
  platform::AudioFormat inputFormat() override;
  void installTap(std::uint32_t bufferSize, BufferHandler onBuffer) override;
  void removeTap() override;
  void start() override;
  void stop() override;
  std::vector<RecorderInputDevice> availableInputDevices() override;
  void selectInputDevice(const std::optional<std::string>& uid) override;

  // Which source a selection means: a listed UID is itself; no UID is the server's default
  // source. Throws RecorderError::inputDeviceUnavailable for an unlisted UID and
  // RecorderError::engineUnavailable when there is no default source.
  static std::string resolveDeviceID(const std::optional<std::string>& uid,
                                     const std::set<std::string>& availableUIDs,
                                     const std::optional<std::string>& defaultDeviceID);
  // Sorts by name, ignoring letter case, in the user's locale's collation order.
  static void sortByName(std::vector<RecorderInputDevice>& devices);

 private:
  using Source = platform::PulseAudioConnection::Source;
  // The source start() would use: the chosen one, else the server's default.
  std::optional<Source> targetSource(platform::PulseAudioConnection::Lock& lock);

  std::shared_ptr<platform::PulseAudioConnection> connection_;
  std::shared_ptr<platform::MainExecutor> main_;
  std::optional<std::string> device_;  // absent: the default source at connection time
  // Guarded by the loop lock.
  BufferHandler handler_;
  bool tapInstalled_ = false;
  std::uint32_t tapBufferSize_ = 4096;
  platform::PulseAudioRecordStream stream_{connection_};
};

}  // namespace quorvane
