/*
 * One empty result, built on first use and shared by reference with every caller.
 */
#include "engine/dazivizi/core/DecodingResult.h"

namespace dazivizi {

const DecodingResult& DecodingResult::emptyResults() {
  static const DecodingResult empty{};
  return empty;
}

}  // namespace dazivizi
