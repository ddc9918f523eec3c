/*
 * Assembles the live recorder. A single PulseAudio connection is shared by the permission provider
 * and the engine driver, and both also receive the main executor. Recorder::create then takes them
 * together with the paths and services.
 */
#include "modules/recorder/linux/LiveRecorder.h"

#include "modules/recorder/linux/PulseAudioEngineDriver.h"
#include "modules/recorder/linux/PulseAudioPermissionProvider.h"
#include "platform/audio/linux/PulseAudioConnection.h"

namespace quorvane {

std::shared_ptr<Recorder> makeLiveRecorder(Recorder::Services services,
                                           const platform::AppPaths& paths) {
  auto connection = std::make_shared<platform::PulseAudioConnection>();
  auto permission = std::make_shared<PulseAudioPermissionProvider>(connection, services.main);
  auto driver = std::make_shared<PulseAudioEngineDriver>(connection, services.main);
  return Recorder::create(std::move(permission), std::move(driver), paths, std::move(services));
}

}  // namespace quorvane
