#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/ml/FeatureDescription.h"

namespace platform::ml {

// The contents of a model folder's "model.json":
//
//   { "format": "quorvane.model", "formatVersion": 1, "kind": "scripted",
//     "inputs":  [ { "name": "audio", "type": "multiArray", "dataType": "float32",
//                    "shape": [480000] } ],
//     "outputs": [ { "name": "logits", "type": "multiArray", "dataType": "float16",
//                    "shape": [1, 1, 8], "optional": false } ],
//     "metadata": { "author": "..." },
//     "scripted": { ... parameters of the kind, under the kind's name ... } }
struct ModelManifest {
  static constexpr std::string_view kFormat = "quorvane.model";
  static constexpr std::int64_t kFormatVersion = 1;
  static constexpr std::string_view kFileName = "model.json";

  std::filesystem::path folder;
  std::string kind;
  ModelDescription description;
  // The object under the kind's own key, or null when the manifest has none.
  nlohmann::json parameters;

  // Throws ModelError (invalidManifest or unsupportedModel) naming `folder`.
  static ModelManifest parse(std::string_view text, const std::filesystem::path& folder);
};

}  // namespace platform::ml
