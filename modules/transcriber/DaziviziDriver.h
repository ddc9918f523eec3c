#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "modules/transcriber/ModelLoadProgress.h"

namespace quorvane {

// How the transcriber reaches the speech engine. Both operations block and are called off the
// main thread, from any thread.
class DaziviziDriver {
 public:
  virtual ~DaziviziDriver() = default;

  // Makes an engine for the model variant `name`, downloading it into `modelStorage` when
  // needed, and keeps it for later transcriptions. Throws CancellationError soon after `stop`
  // is requested, a download in flight included.
  virtual void loadModel(const std::string& name, const std::filesystem::path& modelStorage,
                         std::stop_token stop) = 0;
  // Told how later loads advance, on the loading thread.
  virtual void setLoadProgressHandler(ModelLoadProgressHandler handler) {
    static_cast<void>(handler);
  }

  // The text of the whole file. `language` is already validated and lower case (absent:
  // automatic); `prompt` is handed to the engine as it is. Throws CancellationError once `stop`
  // is requested.
  virtual std::string transcribe(const std::filesystem::path& audioFile,
                                 const std::optional<std::string>& language,
                                 const std::optional<std::string>& prompt,
                                 std::stop_token stop) = 0;
  // The same for a recording held in memory: 16 kHz mono samples.
  virtual std::string transcribe(const std::vector<float>& samples,
                                 const std::optional<std::string>& language,
                                 const std::optional<std::string>& prompt,
                                 std::stop_token stop) = 0;
};

}  // namespace quorvane
