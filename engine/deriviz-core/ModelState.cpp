/*
 * Maps each model lifecycle state to a display name and classifies the transitional states as
 * busy.
 */
#include "engine/deriviz-core/ModelState.h"

namespace deriviz {

// The prewarm states are shown as "Specializing" and "Specialized" rather than by their enumerator
// names.
std::string_view description(ModelState state) {
  switch (state) {
    case ModelState::unloading:
      return "Unloading";
    case ModelState::unloaded:
      return "Unloaded";
    case ModelState::loading:
      return "Loading";
    case ModelState::loaded:
      return "Loaded";
    case ModelState::prewarming:
      return "Specializing";
    case ModelState::prewarmed:
      return "Specialized";
    case ModelState::downloading:
      return "Downloading";
    case ModelState::downloaded:
      return "Downloaded";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer, which
  // yields an empty name; isBusy answers false for such a value.
  return "";
}

bool isBusy(ModelState state) {
  switch (state) {
    case ModelState::unloading:
    case ModelState::loading:
    case ModelState::prewarming:
    case ModelState::downloading:
      return true;
    case ModelState::unloaded:
    case ModelState::loaded:
    case ModelState::prewarmed:
    case ModelState::downloaded:
      return false;
  }
  return false;
}

}  // namespace deriviz
