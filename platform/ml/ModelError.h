#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::ml {

// Failures of the model runtime. The message is the user-facing description.
class ModelError : public std::runtime_error {
 public:
  enum class Code {
    modelNotFound,     // no such folder
    unsupportedModel,  // a folder this runtime cannot load (no manifest, unknown kind or format)
    invalidManifest,   // model.json is malformed
    invalidShape,      // a shape or buffer that does not describe an array
    typeMismatch,      // an element or feature of the wrong type
    indexOutOfRange,   // an index outside the array's shape or storage
    featureMismatch,   // a prediction's input or output that does not fit the description
    predictionFailed,  // the model itself failed
  };

  ModelError(Code code, const std::string& message) : std::runtime_error(message), code_(code) {}

  Code code() const { return code_; }
  std::string_view errorDescription() const { return what(); }

 private:
  Code code_;
};

}  // namespace platform::ml
