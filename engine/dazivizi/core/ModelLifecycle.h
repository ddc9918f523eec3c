#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dazivizi/core/Constants.h"
#include "engine/dazivizi/core/ModelComputeOptions.h"
#include "engine/dazivizi/core/ModelSupport.h"
#include "engine/dazivizi/core/ModelVariant.h"
#include "engine/dazivizi/core/PublicCheckpoints.h"
#include "engine/dazivizi/core/TranscriptionTimings.h"
#include "engine/dazivizi/core/WhisperMLModel.h"
#include "engine/dazivizi/utilities/ModelUtilities.h"
#include "engine/deriviz-core/FoundationExtensions.h"
#include "engine/deriviz-core/Logging.h"
#include "engine/deriviz-core/ModelState.h"
#include "platform/hub/HubApi.h"

namespace dazivizi {

// What model loading needs of the engine's stages. The engine facade implements it over its
// feature extractor, audio encoder, text decoder and tokenizer property.
class ModelLoadingStages {
 public:
  virtual ~ModelLoadingStages() = default;

  // Each stage's model holder when the stage is model-backed; null passes the stage over.
  virtual std::shared_ptr<WhisperMLModel> featureExtractorModel() = 0;
  virtual std::shared_ptr<WhisperMLModel> audioEncoderModel() = 0;
  virtual std::shared_ptr<WhisperMLModel> textDecoderModel() = 0;
  // Gives the text decoder a new context-prefill stage and answers the decoder's prefill stage
  // read back (null when it keeps none).
  virtual std::shared_ptr<WhisperMLModel> installNewDecoderPrefill() = 0;

  // The loaded decoder's vocabulary size and the loaded encoder's width; none before a load.
  virtual std::optional<std::int64_t> decoderLogitsSize() const = 0;
  virtual std::optional<std::int64_t> encoderEmbedSize() const = 0;
  virtual void setDecoderMultilingual(bool multilingual) = 0;

  virtual bool hasTokenizer() const = 0;
  // Wraps the tokenizer into the engine's tokenizer, stores it and hands it to the decoder.
  virtual void setTokenizer(LoadedTokenizer tokenizer) = 0;

  // Stops live capture (the audio processor's stopRecording).
  virtual void stopRecording() = 0;
};

// The engine's model lifecycle: finds or downloads the model folder of a variant, prewarms and
// loads the four models into the stages, loads the tokenizer once, unloads. Its operations
// block and are meant to run off the main thread, one at a time per engine; the state they
// keep may be read from any thread. The operations are virtual so that an override takes
// effect also where the lifecycle calls itself.
class ModelLifecycle {
 public:
  using ModelStateCallback = std::function<void(std::optional<deriviz::ModelState> oldState,
                                                deriviz::ModelState newState)>;
  using DownloadProgressCallback = std::function<void(const platform::hub::HubProgress&)>;
  // Seconds of absolute wall-clock time; injectable for tests.
  using Clock = std::function<double()>;

  explicit ModelLifecycle(std::shared_ptr<ModelLoadingStages> stages, Clock clock = {});
  virtual ~ModelLifecycle();

  ModelLifecycle(const ModelLifecycle&) = delete;
  ModelLifecycle& operator=(const ModelLifecycle&) = delete;

  // State.
  ModelVariant modelVariant() const;
  void setModelVariant(ModelVariant variant);
  deriviz::ModelState modelState() const;
  // Every assignment, also of the same state, reports (old, new) to the callback.
  void setModelState(deriviz::ModelState state);
  void setModelStateCallback(ModelStateCallback callback);
  ModelComputeOptions modelCompute() const;
  void setModelCompute(ModelComputeOptions options);
  std::optional<std::filesystem::path> modelFolder() const;
  void setModelFolder(std::optional<std::filesystem::path> folder);
  std::optional<std::filesystem::path> tokenizerFolder() const;
  void setTokenizerFolder(std::optional<std::filesystem::path> folder);
  bool useBackgroundDownloadSession() const;
  void setUseBackgroundDownloadSession(bool use);
  // The hub the tokenizer is fetched from: the models' endpoint once set up.
  std::string modelEndpoint() const;
  void setModelEndpoint(std::string endpoint);
  TranscriptionTimings currentTimings() const;
  void setCurrentTimings(const TranscriptionTimings& timings);
  // Told how the set-up of a public checkpoint advances (download, conversion, load); called on
  // the thread that sets the models up.
  void setSetupProgressCallback(ModelSetupProgressCallback callback);

  // Operations.
  virtual void setupModels(
      std::optional<std::string> model, std::optional<std::filesystem::path> downloadBase,
      std::optional<std::string> modelRepo, std::optional<std::string> modelToken,
      std::optional<std::string> modelFolder, bool download,
      std::string remoteConfigName = std::string(Constants::defaultRemoteConfigName),
      std::string endpoint = std::string(Constants::defaultRemoteEndpoint),
      std::stop_token stop = {});
  virtual void prewarmModels(std::stop_token stop = {});
  virtual void loadModels(bool prewarmMode = false, std::stop_token stop = {});
  virtual void loadTokenizerIfNeeded(std::stop_token stop = {});
  virtual void unloadModels();
  virtual void clearState();
  virtual void loggingCallback(deriviz::Logging::Callback callback);

  // Repository operations; each makes its own hub client. From the default repository, a
  // variant of a public checkpoint (`PublicCheckpoints::repositoryOf`) is made from that
  // checkpoint, and any other variant is not offered.
  static constexpr std::string_view defaultModelRepo = "rizezariru/dazivizi-coreml";

  static std::filesystem::path download(
      const std::string& variant, const std::optional<std::filesystem::path>& downloadBase,
      bool useBackgroundSession = false, const std::string& from = std::string(defaultModelRepo),
      const std::optional<std::string>& token = std::nullopt,
      const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint),
      const DownloadProgressCallback& progressCallback = {}, std::stop_token stop = {});
  // Never fails: any failure gives the built-in table.
  static ModelSupportConfig fetchModelSupportConfig(
      const std::string& from = std::string(defaultModelRepo),
      const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
      const std::optional<std::string>& token = std::nullopt,
      const std::string& remoteConfigName = std::string(Constants::defaultRemoteConfigName),
      const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint),
      std::stop_token stop = {});
  static std::vector<std::string> fetchAvailableModels(
      const std::string& from = std::string(defaultModelRepo),
      const std::vector<std::string>& matching = {"*"},
      const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
      const std::optional<std::string>& token = std::nullopt,
      const std::string& remoteConfigName = std::string(Constants::defaultRemoteConfigName),
      const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint),
      std::stop_token stop = {});
  static ModelSupport recommendedRemoteModels(
      const std::string& from = std::string(defaultModelRepo),
      const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
      const std::optional<std::string>& token = std::nullopt,
      const std::string& remoteConfigName = std::string(Constants::defaultRemoteConfigName),
      const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint),
      std::stop_token stop = {});
  // This machine's identifier for model recommendations, from its facts (read once).
  static std::string deviceName();
  // "Linux-<vector unit>-<memory class>GB (<processor>)": the vector unit is AVX512, AVX2 (with
  // FMA), SSE, NEON or Generic; the memory class is the largest of 1, 2, 4 ... 64 GB that the
  // memory reaches, allowing for what firmware keeps. The built-in table's Linux row matches its
  // prefix by the usual longest-prefix rule.
  static std::string deviceName(const deriviz::MachineFacts& facts);
  // The built-in table's recommendation for this machine; logs "Running on <device name>" at
  // debug level.
  static ModelSupport recommendedModels();

 protected:
  ModelLoadingStages& stages() { return *stages_; }

 private:
  double now() const;

  std::shared_ptr<ModelLoadingStages> stages_;
  Clock clock_;

  mutable std::mutex mutex_;
  ModelVariant modelVariant_ = ModelVariant::tiny;
  deriviz::ModelState modelState_ = deriviz::ModelState::unloaded;
  ModelStateCallback modelStateCallback_;
  ModelComputeOptions modelCompute_;
  std::optional<std::filesystem::path> modelFolder_;
  std::optional<std::filesystem::path> tokenizerFolder_;
  bool useBackgroundDownloadSession_ = false;
  std::string modelEndpoint_ = std::string(Constants::defaultRemoteEndpoint);
  TranscriptionTimings currentTimings_;
  ModelSetupProgressCallback setupProgressCallback_;
};

}  // namespace dazivizi
