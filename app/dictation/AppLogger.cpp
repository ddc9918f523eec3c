/*
 * Creates the application logger on first call and returns that one instance.
 */
#include "app/dictation/AppLogger.h"

namespace quorvane {

const platform::Logger& appLogger() {
  static const platform::Logger instance("com.quorvane.app", "app");
  return instance;
}

}  // namespace quorvane
