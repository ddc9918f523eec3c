/*
 * Writes the message and a newline, flushes stderr so the text survives the abort, then aborts.
 */
#include "engine/deriviz-core/ContractFailure.h"

#include <cstdio>
#include <cstdlib>

namespace deriviz {

void contractFailure(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace deriviz
