#pragma once

#include <memory>

#include "modules/recorder/Recorder.h"
#include "platform/foundation/AppPaths.h"

namespace quorvane {

// The recorder of the running application: PulseAudio capture and permission over one shared
// connection, recordings in the data folder's "recordings" (the private temporary folder when
// there is no data folder), a limit of 300 seconds.
std::shared_ptr<Recorder> makeLiveRecorder(Recorder::Services services,
                                           const platform::AppPaths& paths);

}  // namespace quorvane
