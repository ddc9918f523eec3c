#pragma once

#include <filesystem>

#include "platform/ml/ComputeUnits.h"

namespace deriviz {

// Something that loads one model. Adopters that override the three-argument loadModel bring the
// two-argument form back into scope with `using MLModelLoading::loadModel;`.
class MLModelLoading {
 public:
  virtual ~MLModelLoading() = default;

  // Loads the model at `url`; with `prewarmMode` the model is loaded only to be prepared for
  // this machine and is not kept.
  virtual void loadModel(const std::filesystem::path& url, platform::ml::ComputeUnits computeUnits,
                         bool prewarmMode) = 0;
  virtual void unloadModel() = 0;

  // Loads and keeps the model.
  void loadModel(const std::filesystem::path& url, platform::ml::ComputeUnits computeUnits) {
    loadModel(url, computeUnits, false);
  }
};

}  // namespace deriviz
