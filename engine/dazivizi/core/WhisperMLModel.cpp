/*
 * Holds a stage's model behind a mutex. loadModel loads outside the lock and swaps the result in
 * through setModel, so callers of model() are not blocked while a load runs.
 */
#include "engine/dazivizi/core/WhisperMLModel.h"

namespace dazivizi {

std::shared_ptr<const platform::ml::Model> WhisperMLModel::model() const {
  std::lock_guard lock(mutex_);
  return model_;
}

void WhisperMLModel::setModel(std::shared_ptr<const platform::ml::Model> model) {
  std::lock_guard lock(mutex_);
  model_ = std::move(model);
}

void WhisperMLModel::loadModel(const std::filesystem::path& modelPath,
                               platform::ml::ComputeUnits computeUnits, bool prewarmMode) {
  platform::ml::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  auto loaded = platform::ml::Model::load(modelPath, configuration);
  // With prewarmMode the stage ends up holding no model, even one that was loaded before this
  // call.
  setModel(prewarmMode ? nullptr : std::move(loaded));
}

void WhisperMLModel::unloadModel() {
  setModel(nullptr);
}

deriviz::ModelState WhisperMLModel::modelState() const {
  return model() ? deriviz::ModelState::loaded : deriviz::ModelState::unloaded;
}

}  // namespace dazivizi
