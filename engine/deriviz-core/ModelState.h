#pragma once

#include <string_view>

namespace deriviz {

// The lifecycle state of an engine's model set.
enum class ModelState {
  unloading,
  unloaded,
  loading,
  loaded,
  prewarming,
  prewarmed,
  downloading,
  downloaded
};

// "Unloading", "Unloaded", "Loading", "Loaded", "Specializing", "Specialized", "Downloading",
// "Downloaded".
std::string_view description(ModelState state);

// Whether an operation is in progress (unloading, loading, prewarming, downloading).
bool isBusy(ModelState state);

}  // namespace deriviz
