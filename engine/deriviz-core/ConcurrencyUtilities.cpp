/*
 * Asks sysconf for the online processor count and answers 1 when the call fails or reports none.
 */
#include "engine/deriviz-core/ConcurrencyUtilities.h"

#include <unistd.h>

namespace deriviz {

std::int64_t ConcurrencyUtilities::activeProcessorCount() {
  long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? count : 1;
}

}  // namespace deriviz
