#pragma once

#include <functional>
#include <memory>

namespace quorvane {

// The handle of one installed Escape-key watch. Only whoever installed the watch looks inside;
// everybody else stores it and hands it back for removal. Null means no watch could be installed.
using EscapeMonitorToken = std::shared_ptr<void>;

// Installs a watch that runs the handler on each Escape press; null when it cannot be installed.
using InstallEscapeMonitor = std::function<EscapeMonitorToken(std::function<void()> handler)>;
// Removes the watch the token stands for.
using RemoveEscapeMonitor = std::function<void(EscapeMonitorToken token)>;

}  // namespace quorvane
