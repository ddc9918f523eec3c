#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "engine/deriviz-core/ModelState.h"
#include "platform/ml/ComputeUnits.h"
#include "platform/ml/Model.h"

namespace dazivizi {

// A stage that wraps one model: the mel spectrogram, the audio encoder, the text decoder and the
// context prefill. The model reference is guarded, so a stage may be read while it is loaded.
class WhisperMLModel {
 public:
  virtual ~WhisperMLModel() = default;

  virtual std::shared_ptr<const platform::ml::Model> model() const;
  virtual void setModel(std::shared_ptr<const platform::ml::Model> model);

  // Loads the model at `modelPath` with `computeUnits`, blocking the caller. Keeps it, or with
  // `prewarmMode` drops it at once (the load only prepares it for this machine). A failed load
  // throws the runtime's error unchanged and leaves the previous model in place.
  virtual void loadModel(const std::filesystem::path& modelPath,
                         platform::ml::ComputeUnits computeUnits, bool prewarmMode = false);
  virtual void unloadModel();

  // loaded while a model is held, else unloaded.
  deriviz::ModelState modelState() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const platform::ml::Model> model_;
};

}  // namespace dazivizi
