#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/dazivizi/core/DaziviziConfig.h"
#include "engine/dazivizi/core/DecodingOptions.h"
#include "engine/dazivizi/core/ModelLifecycle.h"
#include "engine/dazivizi/core/Progress.h"
#include "engine/dazivizi/core/TranscribeTask.h"
#include "engine/dazivizi/core/TranscriptionOutcome.h"
#include "engine/dazivizi/core/TranscriptionProgress.h"
#include "engine/dazivizi/core/TranscriptionResult.h"
#include "engine/dazivizi/core/TranscriptionState.h"

namespace dazivizi {

// The engine facade: the configured pipeline stages, the model and tokenizer state, the timings
// and progress of the engine, and the callbacks through which a caller observes it. Built by
// create(), which sets the stages up from a configuration and has the model located or
// downloaded, prewarmed and loaded. Every operation blocks and is meant to run off the main
// thread; model operations take a stop token and throw platform::CancellationError once it is
// triggered. The fields sit behind one lock, so they may be read from any thread; one
// transcription at a time is what the engine is built for (they share timings and progress).
// Operations are virtual and reach each other through the virtual table, so a subclass that
// replaces one changes every road through it.
class Dazivizi : public std::enable_shared_from_this<Dazivizi> {
 public:
  static constexpr std::int64_t sampleRate = 16000;
  static constexpr std::int64_t hopLength = 160;
  static constexpr float secondsPerTimeToken = 0.02f;

  using ModelStateCallback = ModelLifecycle::ModelStateCallback;
  using TranscriptionStateCallback = std::function<void(TranscriptionState)>;
  using SegmentDiscoveryCallback = TranscribeTask::SegmentDiscoveryCallback;
  using Results = std::vector<std::shared_ptr<TranscriptionResult>>;

  // Builds a facade from the configuration: the stages it does not supply are made, the
  // engine's log level is set (the configuration's when verbose, else none), then the model is
  // set up, prewarmed when asked, and loaded when asked (or, with `load` absent, when a model
  // folder is given). Throws the first failure of those steps; no facade exists then.
  static std::shared_ptr<Dazivizi> create(const DaziviziConfig& config = {},
                                          std::stop_token stop = {});
  // For subclasses: construct with the configuration, then call initialize() once.
  template <class Facade>
  static std::shared_ptr<Facade> createAs(const DaziviziConfig& config, std::stop_token stop = {}) {
    auto facade = std::make_shared<Facade>(config);
    facade->initialize(config, stop);
    return facade;
  }

  // Takes the settings and stages; touches no model. Use create().
  explicit Dazivizi(const DaziviziConfig& config);
  // Stops the audio processor's live capture first.
  virtual ~Dazivizi();
  Dazivizi(const Dazivizi&) = delete;
  Dazivizi& operator=(const Dazivizi&) = delete;

  // ---- State ----
  virtual ModelVariant modelVariant() const;
  virtual void setModelVariant(ModelVariant variant);
  virtual deriviz::ModelState modelState() const;
  // Every assignment, also of the same state, is reported to modelStateCallback.
  virtual void setModelState(deriviz::ModelState state);
  virtual ModelComputeOptions modelCompute() const;
  virtual void setModelCompute(ModelComputeOptions options);
  virtual AudioInputConfig audioInputConfig() const;
  virtual void setAudioInputConfig(AudioInputConfig config);
  virtual std::shared_ptr<const WhisperTokenizer> tokenizer() const;
  // Also hands the tokenizer (none included) to the text decoder.
  virtual void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer);
  virtual std::shared_ptr<AudioProcessing> audioProcessor() const;
  virtual void setAudioProcessor(std::shared_ptr<AudioProcessing> stage);
  virtual std::shared_ptr<FeatureExtracting> featureExtractor() const;
  virtual void setFeatureExtractor(std::shared_ptr<FeatureExtracting> stage);
  virtual std::shared_ptr<AudioEncoding> audioEncoder() const;
  virtual void setAudioEncoder(std::shared_ptr<AudioEncoding> stage);
  virtual std::shared_ptr<TextDecoding> textDecoder() const;
  virtual void setTextDecoder(std::shared_ptr<TextDecoding> stage);
  virtual std::shared_ptr<SegmentSeeking> segmentSeeker() const;
  virtual void setSegmentSeeker(std::shared_ptr<SegmentSeeking> stage);
  virtual std::shared_ptr<VoiceActivityDetector> voiceActivityDetector() const;
  virtual void setVoiceActivityDetector(std::shared_ptr<VoiceActivityDetector> detector);
  virtual TranscriptionTimings currentTimings() const;
  virtual void setCurrentTimings(const TranscriptionTimings& timings);
  virtual std::shared_ptr<Progress> progress() const;
  virtual void setProgress(std::shared_ptr<Progress> progress);
  virtual std::optional<std::filesystem::path> modelFolder() const;
  virtual void setModelFolder(std::optional<std::filesystem::path> folder);
  virtual std::optional<std::filesystem::path> tokenizerFolder() const;
  virtual void setTokenizerFolder(std::optional<std::filesystem::path> folder);
  virtual bool useBackgroundDownloadSession() const;
  virtual void setUseBackgroundDownloadSession(bool use);
  virtual SegmentDiscoveryCallback segmentDiscoveryCallback() const;
  virtual void setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback);
  virtual ModelStateCallback modelStateCallback() const;
  virtual void setModelStateCallback(ModelStateCallback callback);
  virtual TranscriptionStateCallback transcriptionStateCallback() const;
  virtual void setTranscriptionStateCallback(TranscriptionStateCallback callback);

  // ---- Models ----
  virtual void setupModels(std::optional<std::string> model,
                           std::optional<std::filesystem::path> downloadBase,
                           std::optional<std::string> modelRepo,
                           std::optional<std::string> modelToken,
                           std::optional<std::string> modelFolder, bool download,
                           std::string remoteConfigName, std::string endpoint,
                           std::stop_token stop = {});
  virtual void prewarmModels(std::stop_token stop = {});
  virtual void loadModels(bool prewarmMode = false, std::stop_token stop = {});
  virtual void loadTokenizerIfNeeded(std::stop_token stop = {});
  virtual void unloadModels();
  // Stops the audio processor's live capture and starts the timings afresh.
  virtual void clearState();
  virtual void loggingCallback(deriviz::Logging::Callback callback);

  // This machine's model identifier.
  static std::string deviceName();
  // The built-in table's models for this machine; logs "Running on <device name>" at debug
  // level.
  static ModelSupport recommendedModels();
  // The repository's support file's models for this machine; the built-in table's when the
  // file cannot be had. Never fails.
  static ModelSupport recommendedRemoteModels(
      const std::string& from = std::string(ModelLifecycle::defaultModelRepo),
      const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
      const std::optional<std::string>& token = std::nullopt,
      const std::string& remoteConfigName = std::string(Constants::defaultRemoteConfigName),
      const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint),
      std::stop_token stop = {});

  // ---- Language detection ----

  // The language code the decoder picks on the first window, with its score per language.
  struct DetectedLanguage {
    std::string language;
    std::map<std::string, float> langProbs;
  };
  // The first 30 s of the file, all channels summed, whatever audioInputConfig says.
  virtual DetectedLanguage detectLanguage(const std::filesystem::path& audioPath,
                                          std::stop_token stop = {});
  // Loads the models when needed. Throws decodingFailed("Language detection not supported for
  // this model") for an English-only model, tokenizerUnavailable without a tokenizer, and
  // decodingFailed("Language detection failed") for any failure of the decoder's step.
  virtual DetectedLanguage detectLangauge(const std::vector<float>& audioArray,
                                          std::stop_token stop = {});

  // ---- Batches ----
  // One entry per input, in input order; a failed input is absent (or its error) at its own
  // position and never fails the call. Inputs run in batches of the options' largest
  // concurrentWorkerCount (a count of zero or less: one batch of every input), the inputs of a
  // batch side by side on the worker pool, as many at once as it has threads. The models are
  // loaded once before any input starts.

  virtual std::vector<std::optional<Results>> transcribe(
      const std::vector<std::filesystem::path>& audioPaths,
      const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = {}, std::stop_token stop = {});
  // Every file is read first (all at once); a file that cannot be read holds its loading error.
  virtual std::vector<TranscriptionOutcome> transcribeWithResults(
      const std::vector<std::filesystem::path>& audioPaths,
      const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = {}, std::stop_token stop = {});
  virtual std::vector<std::optional<Results>> transcribe(
      const std::vector<std::vector<float>>& audioArrays,
      const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = {}, std::stop_token stop = {});
  virtual std::vector<TranscriptionOutcome> transcribeWithResults(
      const std::vector<std::vector<float>>& audioArrays,
      const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = {}, std::stop_token stop = {});
  // One options entry per array (else a single failure: "The number of audio arrays and
  // decoding options must be balanced."), and optionally one seek offset per array (else "The
  // number of audio arrays and seek offset indexes must be balanced."), which is added to the
  // seek of every segment passed to segmentDiscoveryCallback. Progress reports carry the
  // array's position as their windowId.
  virtual std::vector<TranscriptionOutcome> transcribeWithOptions(
      const std::vector<std::vector<float>>& audioArrays,
      const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray = {std::nullopt},
      const std::optional<std::vector<std::int64_t>>& seekOffsets = std::nullopt,
      const TranscriptionCallback& callback = {}, std::stop_token stop = {});

  // ---- Transcription ----

  // The file read as 16 kHz mono samples and transcribed: one result for the whole file
  // without chunking. Reports convertingAudio, then transcribing and, however it ends,
  // finished (nothing more when the file cannot be read). Failures pass through unchanged.
  virtual Results transcribe(const std::filesystem::path& audioPath,
                             const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                             const TranscriptionCallback& callback = {}, std::stop_token stop = {});
  // The first result of the file form, none when it has none.
  virtual std::shared_ptr<TranscriptionResult> transcribeSingle(
      const std::filesystem::path& audioPath,
      const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = {}, std::stop_token stop = {});
  // The samples transcribed by one transcribe task; without a segment callback the facade's
  // segmentDiscoveryCallback gets each window's segments.
  virtual Results transcribe(const std::vector<float>& audioArray,
                             const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                             const TranscriptionCallback& callback = {},
                             SegmentDiscoveryCallback segmentCallback = {},
                             std::stop_token stop = {});
  virtual std::shared_ptr<TranscriptionResult> transcribeSingle(
      const std::vector<float>& audioArray,
      const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = {}, std::stop_token stop = {});
  // Loads the models when they are not loaded, requires a tokenizer, and runs one task over the
  // samples with a child of the facade's progress.
  virtual Results runTranscribeTask(const std::vector<float>& audioArray,
                                    const std::optional<DecodingOptions>& decodeOptions,
                                    const TranscriptionCallback& callback,
                                    SegmentDiscoveryCallback segmentCallback,
                                    std::stop_token stop = {});
  // The task of one run, made from exactly these values.
  virtual std::shared_ptr<TranscribeTask> setupTranscribeTask(
      const TranscriptionTimings& currentTimings, std::shared_ptr<Progress> progress,
      std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
      std::shared_ptr<FeatureExtracting> featureExtractor,
      std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
      std::shared_ptr<const WhisperTokenizer> tokenizer);

  // The pool the batches run on, fixed at construction.
  const std::shared_ptr<WorkerPool>& workerPool() const { return workerPool_; }

  // The window length the stages ask for: the feature extractor's, else 480000 samples.
  std::int64_t windowSamples() const;

  // Audio longer than one window cut at silences by the voice-activity chunker (the facade's
  // detector, else a default EnergyVAD), the chunks transcribed as a batch with the options less
  // their clip timestamps, and the results moved onto the whole audio's time line. A failed
  // chunk is left out.
  virtual Results transcribeWithVADChunking(const std::vector<float>& audioArray,
                                            const DecodingOptions& decodeOptions,
                                            const TranscriptionCallback& callback,
                                            std::stop_token stop = {});

 protected:
  // Model setup, prewarm and load as the configuration asks (the second half of create()).
  virtual void initialize(const DaziviziConfig& config, std::stop_token stop);

  ModelLifecycle& lifecycle() { return *lifecycle_; }

 private:
  class Stages;
  void reportState(TranscriptionState state) const;
  // The same for roads that never throw: a failing callback is logged.
  void reportStateLogged(TranscriptionState state) const noexcept;

  mutable std::mutex mutex_;
  AudioInputConfig audioInputConfig_;
  std::shared_ptr<const WhisperTokenizer> tokenizer_;
  std::shared_ptr<AudioProcessing> audioProcessor_;
  std::shared_ptr<FeatureExtracting> featureExtractor_;
  std::shared_ptr<AudioEncoding> audioEncoder_;
  std::shared_ptr<TextDecoding> textDecoder_;
  std::shared_ptr<SegmentSeeking> segmentSeeker_;
  std::shared_ptr<VoiceActivityDetector> voiceActivityDetector_;
  std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
  SegmentDiscoveryCallback segmentDiscoveryCallback_;
  ModelStateCallback modelStateCallback_;
  TranscriptionStateCallback transcriptionStateCallback_;
  std::shared_ptr<Stages> stages_;
  std::unique_ptr<ModelLifecycle> lifecycle_;
  const std::shared_ptr<WorkerPool> workerPool_;
};

}  // namespace dazivizi
