#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/dazivizi/core/Dazivizi.h"
#include "engine/dazivizi/core/DecodingOptions.h"
#include "modules/transcriber/DaziviziDriver.h"
#include "modules/transcriber/DaziviziTranscriber.h"
#include "platform/foundation/Task.h"

namespace quorvane {

// The engine driver over the real engine facade: each load builds a new facade (which fetches,
// prewarms and loads the named variant) and keeps it; each transcription runs the file through
// the facade it finds. The lock guards only the facade reference and is never held while the
// engine works.
class LiveDaziviziDriver final : public DaziviziDriver {
 public:
  static constexpr const char* modelRepo = "rizezariru/dazivizi-coreml";
  // A prompt longer than this (in UTF-8 bytes) is dropped whole.
  static constexpr std::size_t maxPromptBytes = 512;

  // `modelEndpoint` is the model hub to fetch from; none: the engine's default hub.
  explicit LiveDaziviziDriver(std::optional<std::string> modelEndpoint = std::nullopt);

  // Creates `modelStorage` (owner-only) and builds the facade. A failure leaves the engine of an
  // earlier load in place.
  void loadModel(const std::string& name, const std::filesystem::path& modelStorage,
                 std::stop_token stop) override;
  void setLoadProgressHandler(ModelLoadProgressHandler handler) override;
  // The texts of the facade's results joined with one space. Throws
  // TranscriberError::transcriptionFailed("pipeline not loaded") before a successful load.
  std::string transcribe(const std::filesystem::path& audioFile,
                         const std::optional<std::string>& language,
                         const std::optional<std::string>& prompt, std::stop_token stop) override;
  std::string transcribe(const std::vector<float>& samples,
                         const std::optional<std::string>& language,
                         const std::optional<std::string>& prompt, std::stop_token stop) override;

  using Encode = std::function<std::vector<std::int64_t>(const std::string&)>;
  // The defaults with the language and the prompt's tokens. Without a language the engine
  // detects the spoken one.
  static dazivizi::DecodingOptions decodingOptions(const std::optional<std::string>& language,
                                                   const std::optional<std::string>& prompt,
                                                   const Encode& encode);

  // The configuration of one load.
  dazivizi::DaziviziConfig configuration(const std::string& name,
                                         const std::filesystem::path& modelStorage) const;

 private:
  std::optional<std::string> modelEndpoint_;
  using Run = std::function<dazivizi::Dazivizi::Results(dazivizi::Dazivizi&,
                                                        const dazivizi::DecodingOptions&)>;
  std::string run(const std::optional<std::string>& language,
                  const std::optional<std::string>& prompt, const Run& transcribe);

  std::mutex lock_;
  ModelLoadProgressHandler progress_;
  std::shared_ptr<dazivizi::Dazivizi> pipeline_;
};

// The model hub the application uses: $HF_ENDPOINT when set and not empty (a mirror, or a local
// hub), else none: the engine's default hub.
std::optional<std::string> modelEndpointFromEnvironment();

// The driver the application uses.
std::shared_ptr<DaziviziDriver> makeLiveDaziviziDriver(
    std::optional<std::string> modelEndpoint = std::nullopt);

// The application's transcriber: the default model in the application's data folder, reached
// through a live driver.
std::shared_ptr<DaziviziTranscriber> makeLiveDaziviziTranscriber(
    platform::TaskEnvironment environment, std::optional<std::string> modelEndpoint = std::nullopt);

}  // namespace quorvane
