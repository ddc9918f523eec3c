/*
 * Builds the history log once, on first call, and returns that same instance.
 */
#include "app/history/HistoryLogger.h"

namespace quorvane {

const platform::Logger& historyLogger() {
  static const platform::Logger instance("com.quorvane.app", "history");
  return instance;
}

}  // namespace quorvane
