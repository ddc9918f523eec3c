/*
 * Implements the transcription facade. It holds the pipeline stages, the audio input
 * configuration, the tokenizer, the progress and the callbacks behind one mutex, and hands model
 * state, folders, timings and loading to a ModelLifecycle. That lifecycle reaches back into the
 * facade through the Stages adapter, which reads each stage through the facade's accessors at the
 * moment of use. A file transcription loads and times the samples and then takes the array path.
 * The array path either chunks the audio by voice activity or builds one TranscribeTask from a
 * snapshot of the current stages and tokenizer.
 */
#include "engine/dazivizi/core/Dazivizi.h"

#include <chrono>

#include "engine/dazivizi/core/Constants.h"
#include "engine/dazivizi/core/TextDecoder.h"
#include "engine/dazivizi/core/TextDecoderContextPrefill.h"
#include "engine/dazivizi/core/text/BpeTokenizerAdapter.h"
#include "engine/dazivizi/core/text/WhisperTokenizerWrapper.h"
#include "engine/dazivizi/utilities/Logging.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "platform/foundation/ErrorDescription.h"
#include "platform/foundation/Task.h"

namespace dazivizi {

// What model loading reaches of the facade: its stages, read anew on every call.
class Dazivizi::Stages final : public ModelLoadingStages {
 public:
  // Holds a plain reference, so it is only valid while the facade lives; the facade owns it and
  // shares it with its lifecycle.
  explicit Stages(Dazivizi& facade) : facade_(facade) {}

  std::shared_ptr<WhisperMLModel> featureExtractorModel() override {
    // Null when the stage in place does not derive from WhisperMLModel, as with a caller-supplied
    // stage, so model loading then sees no model for it.
    return std::dynamic_pointer_cast<WhisperMLModel>(facade_.featureExtractor());
  }
  std::shared_ptr<WhisperMLModel> audioEncoderModel() override {
    return std::dynamic_pointer_cast<WhisperMLModel>(facade_.audioEncoder());
  }
  std::shared_ptr<WhisperMLModel> textDecoderModel() override {
    return std::dynamic_pointer_cast<WhisperMLModel>(facade_.textDecoder());
  }
  std::shared_ptr<WhisperMLModel> installNewDecoderPrefill() override {
    const auto decoder = facade_.textDecoder();
    decoder->setPrefillData(std::make_shared<TextDecoderContextPrefill>());
    // Read back from the decoder, so what is returned is what the decoder actually stores.
    return decoder->prefillData();
  }
  std::optional<std::int64_t> decoderLogitsSize() const override {
    return facade_.textDecoder()->logitsSize();
  }
  std::optional<std::int64_t> encoderEmbedSize() const override {
    return facade_.audioEncoder()->embedSize();
  }
  void setDecoderMultilingual(bool multilingual) override {
    facade_.textDecoder()->setIsModelMultilingual(multilingual);
  }
  bool hasTokenizer() const override { return facade_.tokenizer() != nullptr; }
  // Goes through the facade's setter, which stores the wrapper and also hands it to the current
  // decoder.
  void setTokenizer(LoadedTokenizer loaded) override {
    facade_.setTokenizer(std::make_shared<const WhisperTokenizerWrapper>(
        std::make_shared<const BpeTokenizerAdapter>(std::move(loaded.tokenizer)),
        std::move(loaded.folder)));
  }
  void stopRecording() override {
    // With no processor installed there is nothing to stop.
    if (const auto processor = facade_.audioProcessor()) processor->stopRecording();
  }

 private:
  Dazivizi& facade_;
};

// A null stage in the config is replaced by the engine's own default, except the voice activity
// detector, which may stay null; the worker pool falls back to the shared one.
Dazivizi::Dazivizi(const DaziviziConfig& config)
    : audioInputConfig_(config.audioInputConfig.value_or(AudioInputConfig())),
      audioProcessor_(config.audioProcessor ? config.audioProcessor
                                            : std::make_shared<AudioProcessor>()),
      featureExtractor_(config.featureExtractor ? config.featureExtractor
                                                : std::make_shared<FeatureExtractor>()),
      audioEncoder_(config.audioEncoder ? config.audioEncoder : std::make_shared<AudioEncoder>()),
      textDecoder_(config.textDecoder ? config.textDecoder : std::make_shared<TextDecoder>()),
      segmentSeeker_(config.segmentSeeker ? config.segmentSeeker
                                          : std::make_shared<SegmentSeeker>()),
      voiceActivityDetector_(config.voiceActivityDetector),
      workerPool_(config.workerPool ? config.workerPool : WorkerPool::shared()) {
  // The decoder keeps its own filters unless the config supplies some.
  if (config.logitsFilters) textDecoder_->setLogitsFilters(config.logitsFilters);
  stages_ = std::make_shared<Stages>(*this);
  // The lifecycle is handed the Stages adapter, so stages_ must exist before it is created.
  lifecycle_ = std::make_unique<ModelLifecycle>(stages_);
  lifecycle_->setModelCompute(config.computeOptions.value_or(ModelComputeOptions()));
  // Without an explicit tokenizer folder, the download base is used.
  lifecycle_->setTokenizerFolder(config.tokenizerFolder ? config.tokenizerFolder
                                                        : config.downloadBase);
  lifecycle_->setUseBackgroundDownloadSession(config.useBackgroundDownloadSession);
  lifecycle_->setSetupProgressCallback(config.modelSetupProgress);
  // The level is process-wide, and this is the only place that sets it.
  Logging::shared().setLogLevel(config.verbose ? config.logLevel : Logging::LogLevel::none);
}

Dazivizi::~Dazivizi() {
  // The microphone is closed before the stages go. Read without the virtual accessor: a
  // subclass is already gone here.
  std::shared_ptr<AudioProcessing> processor;
  {
    std::lock_guard lock(mutex_);
    // Only the pointer copy is taken under the lock, so stopRecording runs without the facade's
    // mutex held.
    processor = audioProcessor_;
  }
  if (!processor) return;
  // A destructor must not let an exception escape, so a failure to stop is logged and dropped.
  try {
    processor->stopRecording();
  } catch (...) {
    Logging::error("Failed to stop live capture: " +
                   platform::errorDescription(std::current_exception()));
  }
}

std::shared_ptr<Dazivizi> Dazivizi::create(const DaziviziConfig& config, std::stop_token stop) {
  return createAs<Dazivizi>(config, stop);
}

void Dazivizi::initialize(const DaziviziConfig& config, std::stop_token stop) {
  // The endpoint defaults to the public hub, and the remote config name is always the default one.
  setupModels(config.model, config.downloadBase, config.modelRepo, config.modelToken,
              config.modelFolder, config.download, std::string(Constants::defaultRemoteConfigName),
              config.modelEndpoint.value_or(std::string(Constants::defaultRemoteEndpoint)), stop);
  if (config.prewarm.value_or(false)) {
    Logging::info("Prewarming models...");
    prewarmModels(stop);
  }
  // Loading defaults to whether a model folder was given: with load unset and a folder set, models
  // load; an explicit false always wins.
  if (config.load.value_or(config.modelFolder.has_value())) {
    Logging::info("Loading models...");
    loadModels(false, stop);
  }
}

// ---- State ----

ModelVariant Dazivizi::modelVariant() const {
  return lifecycle_->modelVariant();
}
void Dazivizi::setModelVariant(ModelVariant variant) {
  lifecycle_->setModelVariant(variant);
}
deriviz::ModelState Dazivizi::modelState() const {
  return lifecycle_->modelState();
}
void Dazivizi::setModelState(deriviz::ModelState state) {
  lifecycle_->setModelState(state);
}
ModelComputeOptions Dazivizi::modelCompute() const {
  return lifecycle_->modelCompute();
}
void Dazivizi::setModelCompute(ModelComputeOptions options) {
  lifecycle_->setModelCompute(std::move(options));
}
AudioInputConfig Dazivizi::audioInputConfig() const {
  std::lock_guard lock(mutex_);
  return audioInputConfig_;
}
void Dazivizi::setAudioInputConfig(AudioInputConfig config) {
  std::lock_guard lock(mutex_);
  audioInputConfig_ = std::move(config);
}
std::shared_ptr<const WhisperTokenizer> Dazivizi::tokenizer() const {
  std::lock_guard lock(mutex_);
  return tokenizer_;
}
// textDecoder() takes the same lock, so the decoder is updated only after this scope has closed.
void Dazivizi::setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) {
  {
    std::lock_guard lock(mutex_);
    tokenizer_ = tokenizer;
  }
  // setTextDecoder does not forward the tokenizer, so a decoder installed later receives it only
  // on the next setTokenizer.
  textDecoder()->setTokenizer(std::move(tokenizer));
}
std::shared_ptr<AudioProcessing> Dazivizi::audioProcessor() const {
  std::lock_guard lock(mutex_);
  return audioProcessor_;
}
void Dazivizi::setAudioProcessor(std::shared_ptr<AudioProcessing> stage) {
  std::lock_guard lock(mutex_);
  audioProcessor_ = std::move(stage);
}
std::shared_ptr<FeatureExtracting> Dazivizi::featureExtractor() const {
  std::lock_guard lock(mutex_);
  return featureExtractor_;
}
void Dazivizi::setFeatureExtractor(std::shared_ptr<FeatureExtracting> stage) {
  std::lock_guard lock(mutex_);
  featureExtractor_ = std::move(stage);
}
std::shared_ptr<AudioEncoding> Dazivizi::audioEncoder() const {
  std::lock_guard lock(mutex_);
  return audioEncoder_;
}
void Dazivizi::setAudioEncoder(std::shared_ptr<AudioEncoding> stage) {
  std::lock_guard lock(mutex_);
  audioEncoder_ = std::move(stage);
}
std::shared_ptr<TextDecoding> Dazivizi::textDecoder() const {
  std::lock_guard lock(mutex_);
  return textDecoder_;
}
void Dazivizi::setTextDecoder(std::shared_ptr<TextDecoding> stage) {
  std::lock_guard lock(mutex_);
  textDecoder_ = std::move(stage);
}
std::shared_ptr<SegmentSeeking> Dazivizi::segmentSeeker() const {
  std::lock_guard lock(mutex_);
  return segmentSeeker_;
}
void Dazivizi::setSegmentSeeker(std::shared_ptr<SegmentSeeking> stage) {
  std::lock_guard lock(mutex_);
  segmentSeeker_ = std::move(stage);
}
std::shared_ptr<VoiceActivityDetector> Dazivizi::voiceActivityDetector() const {
  std::lock_guard lock(mutex_);
  return voiceActivityDetector_;
}
void Dazivizi::setVoiceActivityDetector(std::shared_ptr<VoiceActivityDetector> detector) {
  std::lock_guard lock(mutex_);
  voiceActivityDetector_ = std::move(detector);
}
TranscriptionTimings Dazivizi::currentTimings() const {
  return lifecycle_->currentTimings();
}
void Dazivizi::setCurrentTimings(const TranscriptionTimings& timings) {
  lifecycle_->setCurrentTimings(timings);
}
std::shared_ptr<Progress> Dazivizi::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}
void Dazivizi::setProgress(std::shared_ptr<Progress> progress) {
  std::lock_guard lock(mutex_);
  // A null argument installs a fresh Progress instead of storing null.
  progress_ = progress ? std::move(progress) : std::make_shared<Progress>();
}
std::optional<std::filesystem::path> Dazivizi::modelFolder() const {
  return lifecycle_->modelFolder();
}
void Dazivizi::setModelFolder(std::optional<std::filesystem::path> folder) {
  lifecycle_->setModelFolder(std::move(folder));
}
std::optional<std::filesystem::path> Dazivizi::tokenizerFolder() const {
  return lifecycle_->tokenizerFolder();
}
void Dazivizi::setTokenizerFolder(std::optional<std::filesystem::path> folder) {
  lifecycle_->setTokenizerFolder(std::move(folder));
}
bool Dazivizi::useBackgroundDownloadSession() const {
  return lifecycle_->useBackgroundDownloadSession();
}
void Dazivizi::setUseBackgroundDownloadSession(bool use) {
  lifecycle_->setUseBackgroundDownloadSession(use);
}
Dazivizi::SegmentDiscoveryCallback Dazivizi::segmentDiscoveryCallback() const {
  std::lock_guard lock(mutex_);
  return segmentDiscoveryCallback_;
}
void Dazivizi::setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback) {
  std::lock_guard lock(mutex_);
  segmentDiscoveryCallback_ = std::move(callback);
}
Dazivizi::ModelStateCallback Dazivizi::modelStateCallback() const {
  std::lock_guard lock(mutex_);
  return modelStateCallback_;
}
void Dazivizi::setModelStateCallback(ModelStateCallback callback) {
  {
    std::lock_guard lock(mutex_);
    // Kept here for the getter and also forwarded, because the lifecycle is what reports model
    // states.
    modelStateCallback_ = callback;
  }
  lifecycle_->setModelStateCallback(std::move(callback));
}
Dazivizi::TranscriptionStateCallback Dazivizi::transcriptionStateCallback() const {
  std::lock_guard lock(mutex_);
  return transcriptionStateCallback_;
}
void Dazivizi::setTranscriptionStateCallback(TranscriptionStateCallback callback) {
  std::lock_guard lock(mutex_);
  transcriptionStateCallback_ = std::move(callback);
}

// ---- Models ----

void Dazivizi::setupModels(std::optional<std::string> model,
                           std::optional<std::filesystem::path> downloadBase,
                           std::optional<std::string> modelRepo,
                           std::optional<std::string> modelToken,
                           std::optional<std::string> modelFolder, bool download,
                           std::string remoteConfigName, std::string endpoint,
                           std::stop_token stop) {
  lifecycle_->setupModels(std::move(model), std::move(downloadBase), std::move(modelRepo),
                          std::move(modelToken), std::move(modelFolder), download,
                          std::move(remoteConfigName), std::move(endpoint), stop);
}
void Dazivizi::prewarmModels(std::stop_token stop) {
  // Prewarming is loading with prewarmMode set.
  loadModels(true, stop);
}
void Dazivizi::loadModels(bool prewarmMode, std::stop_token stop) {
  lifecycle_->loadModels(prewarmMode, stop);
}
void Dazivizi::loadTokenizerIfNeeded(std::stop_token stop) {
  lifecycle_->loadTokenizerIfNeeded(stop);
}
void Dazivizi::unloadModels() {
  lifecycle_->unloadModels();
}
void Dazivizi::clearState() {
  lifecycle_->clearState();
}
void Dazivizi::loggingCallback(deriviz::Logging::Callback callback) {
  lifecycle_->loggingCallback(std::move(callback));
}
std::string Dazivizi::deviceName() {
  return ModelLifecycle::deviceName();
}

ModelSupport Dazivizi::recommendedModels() {
  return ModelLifecycle::recommendedModels();
}

ModelSupport Dazivizi::recommendedRemoteModels(
    const std::string& from, const std::optional<std::filesystem::path>& downloadBase,
    const std::optional<std::string>& token, const std::string& remoteConfigName,
    const std::string& endpoint, std::stop_token stop) {
  return ModelLifecycle::recommendedRemoteModels(from, downloadBase, token, remoteConfigName,
                                                 endpoint, stop);
}

// ---- Transcription ----

void Dazivizi::reportState(TranscriptionState state) const {
  // The callback is copied under the lock and invoked outside it, so it may call back into the
  // facade's setters.
  if (const auto callback = transcriptionStateCallback()) callback(state);
}

// Used on failure paths, where a throwing callback must not replace the exception being rethrown.
void Dazivizi::reportStateLogged(TranscriptionState state) const noexcept {
  try {
    reportState(state);
  } catch (...) {
    Logging::error("The transcription state callback failed: " +
                   platform::errorDescription(std::current_exception()));
  }
}

std::int64_t Dazivizi::windowSamples() const {
  // Falls back to 480,000 samples, thirty seconds at 16 kHz, when the extractor reports no window
  // length.
  return featureExtractor()->windowSamples().value_or(Constants::defaultWindowSamples);
}

Dazivizi::Results Dazivizi::transcribe(const std::filesystem::path& audioPath,
                                       const std::optional<DecodingOptions>& decodeOptions,
                                       const TranscriptionCallback& callback,
                                       std::stop_token stop) {
  reportState(TranscriptionState::convertingAudio);
  const auto loadStart = std::chrono::steady_clock::now();
  std::vector<float> samples;
  // A load failure is held back so that the loading time and memory use are still recorded before
  // it is rethrown.
  std::exception_ptr loadFailure;
  try {
    samples = AudioProcessor::loadAudioAsFloatArray(audioPath, audioInputConfig().channelMode, 0,
                                                    std::nullopt);
  } catch (...) {
    loadFailure = std::current_exception();
  }
  const double loading =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();
  // A read-modify-write of the lifecycle's timings, which changes only audioLoading.
  auto timings = currentTimings();
  timings.audioLoading = loading;
  setCurrentTimings(timings);
  Logging::debug({Logging::Item("Audio loading and convert time: "), Logging::Item(loading)}, "");
  Logging::logCurrentMemoryUsage("Audio Loading and Convert");
  // On a load failure, "finished" is never reported; the state stays at convertingAudio.
  if (loadFailure) std::rethrow_exception(loadFailure);

  reportState(TranscriptionState::transcribing);
  Results results;
  try {
    // The empty segment callback makes the array overload fall back to the facade's segment
    // discovery callback.
    results = transcribe(samples, decodeOptions, callback, {}, stop);
  } catch (...) {
    // The transcription's failure is what the caller gets; a callback failing on top of it
    // is logged.
    const std::exception_ptr failure = std::current_exception();
    reportStateLogged(TranscriptionState::finished);
    std::rethrow_exception(failure);
  }
  reportState(TranscriptionState::finished);
  return results;
}

std::shared_ptr<TranscriptionResult> Dazivizi::transcribeSingle(
    const std::filesystem::path& audioPath, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback, std::stop_token stop) {
  auto results = transcribe(audioPath, decodeOptions, callback, stop);
  // Null when the run produced no results.
  return results.empty() ? nullptr : results.front();
}

Dazivizi::Results Dazivizi::transcribe(const std::vector<float>& audioArray,
                                       const std::optional<DecodingOptions>& decodeOptions,
                                       const TranscriptionCallback& callback,
                                       SegmentDiscoveryCallback segmentCallback,
                                       std::stop_token stop) {
  Results results;
  // VAD chunking needs options, the vad strategy, and audio longer than one window; with the
  // default window, 400,000 samples take the single-task path while 1,000,000 are chunked.
  if (decodeOptions && decodeOptions->chunkingStrategy == ChunkingStrategy::vad &&
      windowSamples() < static_cast<std::int64_t>(audioArray.size())) {
    // The VAD path takes no segment callback, so neither the argument nor the facade's callback is
    // used there.
    results = transcribeWithVADChunking(audioArray, *decodeOptions, callback, stop);
  } else {
    if (!segmentCallback) segmentCallback = segmentDiscoveryCallback();
    results = runTranscribeTask(audioArray, decodeOptions, callback, segmentCallback, stop);
  }
  // Verbose output is driven by the decoding options, independently of the process-wide log level.
  if (decodeOptions && decodeOptions->verbose) {
    Logging::info({Logging::Item("Total Transcription Results: "),
                   Logging::Item(static_cast<std::int64_t>(results.size()))},
                  "");
    for (std::size_t i = 0; i < results.size(); ++i) {
      Logging::debug({Logging::Item("[Result "), Logging::Item(i), Logging::Item("]")}, "");
      results[i]->logSegments();
    }
  }
  return results;
}

std::shared_ptr<TranscriptionResult> Dazivizi::transcribeSingle(
    const std::vector<float>& audioArray, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback, std::stop_token stop) {
  auto results = transcribe(audioArray, decodeOptions, callback, {}, stop);
  return results.empty() ? nullptr : results.front();
}

Dazivizi::Results Dazivizi::runTranscribeTask(const std::vector<float>& audioArray,
                                              const std::optional<DecodingOptions>& decodeOptions,
                                              const TranscriptionCallback& callback,
                                              SegmentDiscoveryCallback segmentCallback,
                                              std::stop_token stop) {
  // Any state other than loaded triggers a full, non-prewarm load before the tokenizer is checked,
  // because loading is what installs it.
  if (modelState() != deriviz::ModelState::loaded) loadModels(false, stop);
  const auto runTokenizer = tokenizer();
  if (!runTokenizer) throw VuvezurOrovo::tokenizerUnavailable();
  try {
    // Cancellation is checked before any progress is attached, so an early stop leaves the parent
    // untouched apart from the reset below.
    if (stop.stop_requested()) throw platform::CancellationError();
    auto child = std::make_shared<Progress>();
    const auto parent = progress();
    // The parent total is raised to at least 1, so a fresh Progress with total 0 becomes 1 before
    // the child's single unit is attached.
    parent->setTotalUnitCount(std::max<std::int64_t>(1, parent->totalUnitCount()));
    parent->addChild(child, 1);

    // The task receives the stages as they are now; replacing a stage during a run does not affect
    // that run.
    auto task =
        setupTranscribeTask(currentTimings(), child, audioProcessor(), audioEncoder(),
                            featureExtractor(), segmentSeeker(), textDecoder(), runTokenizer);
    task->setSegmentDiscoveryCallback(std::move(segmentCallback));
    auto result = task->run(audioArray, decodeOptions, callback, stop);
    if (decodeOptions && decodeOptions->verbose) result->logTimings();
    // Once the parent completes, a fresh Progress is installed so the next run starts counting
    // from zero.
    if (parent->isFinished()) setProgress(std::make_shared<Progress>());
    return {result};
  } catch (const platform::CancellationError&) {
    setProgress(std::make_shared<Progress>());
    throw;
  }
}

std::shared_ptr<TranscribeTask> Dazivizi::setupTranscribeTask(
    const TranscriptionTimings& currentTimings, std::shared_ptr<Progress> progress,
    std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
    std::shared_ptr<FeatureExtracting> featureExtractor,
    std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
    std::shared_ptr<const WhisperTokenizer> tokenizer) {
  // Builds the task purely from its arguments; runTranscribeTask passes the facade's current
  // timings, stages and tokenizer.
  return std::make_shared<TranscribeTask>(currentTimings, std::move(progress),
                                          std::move(audioProcessor), std::move(audioEncoder),
                                          std::move(featureExtractor), std::move(segmentSeeker),
                                          std::move(textDecoder), std::move(tokenizer));
}

}  // namespace dazivizi
