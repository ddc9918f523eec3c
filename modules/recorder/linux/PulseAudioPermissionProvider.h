#pragma once

#include <functional>
#include <memory>

#include "modules/recorder/MicrophonePermissionProvider.h"
#include "platform/audio/linux/PulseAudioConnection.h"
#include "platform/foundation/Executor.h"

namespace quorvane {

// Linux grants no microphone permission of its own: capture is allowed when it is possible, that
// is when the PulseAudio server answers and has at least one source that is not a sink's monitor.
// Anything else reads as denied; the status is never undetermined. A request asks nobody: it
// answers the current status on a later turn of the main executor. Sources that come and go (a
// headset plugged in or out, a server that goes away and comes back, or starts after us) are
// observed through the connection's events; a burst of them is one call of the observer.
class PulseAudioPermissionProvider final : public MicrophonePermissionProvider {
 public:
  PulseAudioPermissionProvider(std::shared_ptr<platform::PulseAudioConnection> connection,
                               std::shared_ptr<platform::MainExecutor> main);

  MicrophonePermissionStatus currentStatus() const override;
  void requestAccess(std::function<void(MicrophonePermissionStatus)> completion) override;
  void observeChanges(std::function<void()> onChange) override;
  ~PulseAudioPermissionProvider() override;

 private:
  struct Observer;

  std::shared_ptr<platform::PulseAudioConnection> connection_;
  std::shared_ptr<platform::MainExecutor> main_;
  std::shared_ptr<Observer> observer_;
};

}  // namespace quorvane
