#include "modules/recorder/linux/PulseAudioPermissionProvider.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace quorvane {

PulseAudioPermissionProvider::PulseAudioPermissionProvider(
    std::shared_ptr<platform::PulseAudioConnection> connection,
    std::shared_ptr<platform::MainExecutor> main)
    : connection_(std::move(connection)), main_(std::move(main)) {
  if (!connection_ || !main_) {
    throw std::invalid_argument("the permission provider needs a connection and an executor");
  }
}

MicrophonePermissionStatus PulseAudioPermissionProvider::currentStatus() const {
  platform::PulseAudioConnection::Lock lock(*connection_);
  const auto sources = connection_->sources(lock);
  const bool canCapture =
      sources && std::any_of(sources->begin(), sources->end(),
                             [](const platform::PulseAudioConnection::Source& source) {
                               return !source.isMonitor;
                             });
  return canCapture ? MicrophonePermissionStatus::granted : MicrophonePermissionStatus::denied;
}

void PulseAudioPermissionProvider::requestAccess(
    std::function<void(MicrophonePermissionStatus)> completion) {
  const auto status = currentStatus();
  main_->post([status, completion = std::move(completion)] {
    if (completion) completion(status);
  });
}

}  // namespace quorvane
