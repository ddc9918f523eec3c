/*
 * Builds the debug text from the single case's name and the message quoted by the text helpers.
 */
#include "engine/deriviz-core/DerivizCoreError.h"

#include "engine/deriviz-core/TextDescription.h"

namespace deriviz {

std::string DerivizCoreError::debugDescription() const {
  return "invalidConfiguration(" + description::quoted(message_) + ")";
}

}  // namespace deriviz
