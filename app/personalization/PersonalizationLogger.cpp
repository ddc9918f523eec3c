/*
 * Provides the personalization log, a function-local static built once on first use.
 */
#include "app/personalization/PersonalizationLogger.h"

namespace quorvane {

const platform::Logger& personalizationLogger() {
  static const platform::Logger instance("com.quorvane.app", "personalization");
  return instance;
}

}  // namespace quorvane
