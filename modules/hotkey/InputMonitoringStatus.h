#pragma once

namespace quorvane {

// Whether the application may observe keyboard input meant for other applications.
// `undetermined`: the user has not been asked yet.
enum class InputMonitoringStatus { granted, denied, undetermined };

}  // namespace quorvane
