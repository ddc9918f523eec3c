/*
 * Finds, fetches, loads and unloads the models and tokenizer, and keeps the settings, model state
 * and timings of that work. setupModels fixes the model folder, taking a given one or downloading
 * a variant chosen by name or by this device's entry in a remote support config; loadModels then
 * loads the stages held by the shared ModelLoadingStages from that folder, and in full mode the
 * tokenizer too. Settings and timings sit behind one mutex; callbacks are copied out under it and
 * called after it is released.
 */
#include "engine/dazivizi/core/ModelLifecycle.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "engine/dazivizi/utilities/Logging.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "engine/deriviz-core/FoundationExtensions.h"
#include "platform/foundation/Task.h"

namespace dazivizi {

namespace fs = std::filesystem;
using deriviz::ModelState;

namespace {

// Lead of the error setupModels raises when a download fails; the failing error's description
// follows it.
constexpr std::string_view kSetupFailedLead =
    "Model not found. Please check the model or repo name and try again.\nError: ";

// "%.2f", whatever the C locale.
std::string seconds(double value) {
  // Example: 1.234 gives "1.23".
  return fmt::format("{:.2f}", value);
}

// Example: {"a", "b"} gives ["a", "b"]; an empty list gives [].
std::string quotedList(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + items[i] + "\"";
  }
  return text + "]";
}

// The textual description of an error inside the engine's messages.
std::string describe(const std::exception& error) {
  // Engine errors are described by debugDescription, every other exception by what().
  if (const auto* engine = dynamic_cast<const VuvezurOrovo*>(&error)) {
    return engine->debugDescription();
  }
  return error.what();
}

// The distinct first path components, in order of first appearance.
std::vector<std::string> topLevelFolders(const std::vector<std::string>& paths) {
  std::vector<std::string> folders;
  // A path with no slash is its own folder, since find returns npos and substr then keeps the
  // whole string; "m/a.bin" and "m/b.bin" both give "m".
  for (const auto& path : paths) folders.push_back(path.substr(0, path.find('/')));
  return deriviz::orderedSet(folders);
}

bool existsAt(const fs::path& path) {
  std::error_code error;
  // The error_code overload reports an unreadable path as absent instead of throwing.
  return fs::exists(path, error);
}

void checkStop(const std::stop_token& stop) {
  // Used between stages only, so a stage already loading runs to its end.
  if (stop.stop_requested()) throw platform::CancellationError();
}

std::string readConfigFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Read as bytes into one string; a file that cannot be opened throws std::runtime_error, which
  // fetchModelSupportConfig turns into the fallback config.
  if (!in) throw std::runtime_error("Unable to read " + path.string());
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

}  // namespace

ModelLifecycle::ModelLifecycle(std::shared_ptr<ModelLoadingStages> stages, Clock clock)
    : stages_(std::move(stages)), clock_(std::move(clock)) {}

ModelLifecycle::~ModelLifecycle() = default;

double ModelLifecycle::now() const {
  // Without an injected clock, seconds on the system clock; callers only use differences of two
  // readings, so the epoch does not matter.
  if (clock_) return clock_();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

ModelVariant ModelLifecycle::modelVariant() const {
  // Every accessor takes the same mutex and getters return copies, so settings can be read and
  // changed from different threads.
  std::lock_guard lock(mutex_);
  return modelVariant_;
}
void ModelLifecycle::setModelVariant(ModelVariant variant) {
  std::lock_guard lock(mutex_);
  modelVariant_ = variant;
}
ModelState ModelLifecycle::modelState() const {
  std::lock_guard lock(mutex_);
  return modelState_;
}
void ModelLifecycle::setModelState(ModelState state) {
  // The old state and the callback are read under the lock and the callback runs after it is
  // released, so a callback that reads modelState() does not wait on this call. It fires even when
  // the new state equals the old.
  ModelState old;
  ModelStateCallback callback;
  {
    std::lock_guard lock(mutex_);
    old = modelState_;
    modelState_ = state;
    callback = modelStateCallback_;
  }
  if (callback) callback(old, state);
}
void ModelLifecycle::setModelStateCallback(ModelStateCallback callback) {
  std::lock_guard lock(mutex_);
  modelStateCallback_ = std::move(callback);
}
ModelComputeOptions ModelLifecycle::modelCompute() const {
  std::lock_guard lock(mutex_);
  return modelCompute_;
}
void ModelLifecycle::setModelCompute(ModelComputeOptions options) {
  std::lock_guard lock(mutex_);
  modelCompute_ = options;
}
std::optional<fs::path> ModelLifecycle::modelFolder() const {
  std::lock_guard lock(mutex_);
  return modelFolder_;
}
void ModelLifecycle::setModelFolder(std::optional<fs::path> folder) {
  std::lock_guard lock(mutex_);
  modelFolder_ = std::move(folder);
}
std::optional<fs::path> ModelLifecycle::tokenizerFolder() const {
  std::lock_guard lock(mutex_);
  return tokenizerFolder_;
}
void ModelLifecycle::setTokenizerFolder(std::optional<fs::path> folder) {
  std::lock_guard lock(mutex_);
  tokenizerFolder_ = std::move(folder);
}
bool ModelLifecycle::useBackgroundDownloadSession() const {
  std::lock_guard lock(mutex_);
  return useBackgroundDownloadSession_;
}
void ModelLifecycle::setUseBackgroundDownloadSession(bool use) {
  std::lock_guard lock(mutex_);
  useBackgroundDownloadSession_ = use;
}
std::string ModelLifecycle::modelEndpoint() const {
  std::lock_guard lock(mutex_);
  return modelEndpoint_;
}
void ModelLifecycle::setModelEndpoint(std::string endpoint) {
  std::lock_guard lock(mutex_);
  modelEndpoint_ = std::move(endpoint);
}
TranscriptionTimings ModelLifecycle::currentTimings() const {
  std::lock_guard lock(mutex_);
  return currentTimings_;
}
void ModelLifecycle::setCurrentTimings(const TranscriptionTimings& timings) {
  std::lock_guard lock(mutex_);
  currentTimings_ = timings;
}

void ModelLifecycle::setSetupProgressCallback(ModelSetupProgressCallback callback) {
  std::lock_guard lock(mutex_);
  setupProgressCallback_ = std::move(callback);
}

// A given modelFolder wins and skips any download; download false without a folder returns with
// the folder unchanged. Otherwise the variant is the given model or the default this device gets
// from the repository's support config, and the default repository goes through public checkpoint
// preparation while any other is searched on the hub.
void ModelLifecycle::setupModels(std::optional<std::string> model,
                                 std::optional<fs::path> downloadBase,
                                 std::optional<std::string> modelRepo,
                                 std::optional<std::string> modelToken,
                                 std::optional<std::string> modelFolder, bool download,
                                 std::string remoteConfigName, std::string endpoint,
                                 std::stop_token stop) {
  // The tokenizer comes from the same hub as the models.
  setModelEndpoint(endpoint);
  // The folder is taken as given, without checking that it exists; loadModels checks the model
  // files.
  if (modelFolder) {
    setModelFolder(fs::path(*modelFolder));
    return;
  }
  if (!download) return;
  const std::string repo = modelRepo.value_or(std::string(defaultModelRepo));
  // Only when no model is named is the remote config fetched; that fetch gives the built-in
  // fallback on any failure other than a stop.
  const std::string variant = model ? *model
                                    : recommendedRemoteModels(repo, downloadBase, modelToken,
                                                              remoteConfigName, endpoint, stop)
                                          .defaultModel;
  fs::path folder;
  const bool publicCheckpoint = repo == defaultModelRepo;
  try {
    if (publicCheckpoint) {
      // Copied under the lock, so a later setSetupProgressCallback does not change the callback
      // this setup uses.
      ModelSetupProgressCallback progress;
      {
        std::lock_guard lock(mutex_);
        progress = setupProgressCallback_;
      }
      folder = PublicCheckpoints::prepare(variant,
                                          {.downloadBase = downloadBase,
                                           .token = modelToken,
                                           .endpoint = endpoint,
                                           .useBackgroundSession = useBackgroundDownloadSession(),
                                           .progress = progress},
                                          stop);
    } else {
      folder = ModelLifecycle::download(variant, downloadBase, useBackgroundDownloadSession(), repo,
                                        modelToken, endpoint, {}, stop);
    }
  } catch (const platform::CancellationError&) {
    // A stop passes through unchanged rather than being reported as a missing model.
    throw;
  } catch (const VuvezurOrovo& error) {
    // The set-up of a public checkpoint already says what went wrong (no space, no network,
    // the hub's error); "Model not found" would send the user after the wrong cause.
    if (publicCheckpoint) throw;
    throw VuvezurOrovo::modelsUnavailable(std::string(kSetupFailedLead) + describe(error));
  } catch (const std::exception& error) {
    // Any other failure from either path, such as a hub or file error, is wrapped the same way.
    throw VuvezurOrovo::modelsUnavailable(std::string(kSetupFailedLead) + describe(error));
  }
  // Set only on success; an error leaves the previous folder in place.
  setModelFolder(folder);
}

// The default repository is prepared from public checkpoints, forwarding only download-phase
// progress as byte counts; any other repository is searched on the hub for exactly one top-level
// folder matching the variant, which is then downloaded.
fs::path ModelLifecycle::download(const std::string& variant,
                                  const std::optional<fs::path>& downloadBase,
                                  bool useBackgroundSession, const std::string& from,
                                  const std::optional<std::string>& token,
                                  const std::string& endpoint,
                                  const DownloadProgressCallback& progressCallback,
                                  std::stop_token stop) {
  if (from == defaultModelRepo) {
    // Here the default repository's variants are made from the public checkpoints.
    return PublicCheckpoints::prepare(
        variant,
        {.downloadBase = downloadBase,
         .token = token,
         .endpoint = endpoint,
         .useBackgroundSession = useBackgroundSession,
         .progress =
             [&progressCallback](const ModelSetupProgress& progress) {
               // Progress of any other phase is dropped.
               if (progressCallback && progress.phase == ModelSetupProgress::Phase::downloading) {
                 progressCallback({.completedBytes = progress.completedBytes,
                                   .totalBytes = progress.totalBytes});
               }
             }},
        stop);
  }
  const platform::hub::HubApi hub({.downloadBase = downloadBase,
                                   .token = token,
                                   .endpoint = endpoint,
                                   .useBackgroundSession = useBackgroundSession});
  std::string pattern = "*" + variant + "/*";
  Logging::debug({"Searching for models matching \"", pattern, "\" in ", from}, "");
  try {
    auto folders = topLevelFolders(hub.getFilenames(from, {pattern}, "main", stop));
    // Anything but one folder, none or several, leads to one narrower search.
    if (folders.size() != 1) {
      Logging::debug({"Multiple models found matching \"", pattern, "\""}, "");
      // A variant name that already carries the family prefix names its folder exactly.
      pattern = variant.find("openai") != std::string::npos ? variant + "/*"
                                                            : "*openai*" + variant + "/*";
      Logging::debug({"Searching for models matching \"", pattern, "\" in ", from}, "");
      folders = topLevelFolders(hub.getFilenames(from, {pattern}, "main", stop));
      if (folders.size() != 1) {
        // The message says "No" for zero folders and "Multiple" for two or more.
        throw VuvezurOrovo::modelsUnavailable(std::string(folders.size() < 2 ? "No" : "Multiple") +
                                              " models found matching \"" + pattern + "\" in " +
                                              from);
      }
    }
    const std::string& folder = folders.front();
    Logging::debug({"Downloading model ", folder, "..."}, "");
    // Downloaded with the pattern that matched the single folder; the result is that folder inside
    // the snapshot.
    const fs::path snapshot = hub.snapshot(
        from, {pattern}, "main",
        [&progressCallback](const platform::hub::HubProgress& progress) {
          Logging::debug(progress.description());
          if (progressCallback) progressCallback(progress);
        },
        stop);
    return snapshot / folder;
  } catch (const std::exception& error) {
    // Logged and rethrown unchanged; setupModels decides how to report it.
    Logging::debug(describe(error));
    throw;
  }
}

// Falls back to the built-in config when nothing matches or when any std::exception other than a
// stop occurs on the way, so a caller only has to handle cancellation.
ModelSupportConfig ModelLifecycle::fetchModelSupportConfig(
    const std::string& from, const std::optional<fs::path>& downloadBase,
    const std::optional<std::string>& token, const std::string& remoteConfigName,
    const std::string& endpoint, std::stop_token stop) {
  Logging::debug({"Searching for config file matching \"", remoteConfigName, "\" in ", from}, "");
  try {
    const platform::hub::HubApi hub(
        {.downloadBase = downloadBase, .token = token, .endpoint = endpoint});
    const auto matches = hub.getFilenames(from, {remoteConfigName}, "main", stop);
    if (matches.empty()) {
      Logging::info({"No config files found matching \"", remoteConfigName, "\" in ", from,
                     ", using fallback"},
                    "");
      return Constants::fallbackModelSupportConfig();
    }
    // With several matches the first in the hub's list is used.
    if (matches.size() > 1) {
      Logging::info({"Multiple config files found (", matches.size(), "): ", quotedList(matches),
                     ". Using first matching file: ", matches.front()},
                    "");
    }
    const std::string& configPath = matches.front();
    // Only the one matched file is requested, and it is read from the snapshot at its relative
    // path.
    const fs::path folder = hub.snapshot(from, {configPath}, "main", {}, stop);
    return ModelSupportConfig::fromJson(readConfigFile(folder / configPath));
  } catch (const platform::CancellationError&) {
    throw;
  } catch (const std::exception& error) {
    Logging::error({"Fetch model support config failed with error: ", describe(error)}, "");
    return Constants::fallbackModelSupportConfig();
  }
}

// Collects this device's supported names matching each pattern in turn, keeps the first of any
// duplicates in that order, and formats the result.
std::vector<std::string> ModelLifecycle::fetchAvailableModels(
    const std::string& from, const std::vector<std::string>& matching,
    const std::optional<fs::path>& downloadBase, const std::optional<std::string>& token,
    const std::string& remoteConfigName, const std::string& endpoint, std::stop_token stop) {
  const auto config =
      fetchModelSupportConfig(from, downloadBase, token, remoteConfigName, endpoint, stop);
  const auto supported = config.modelSupport(deviceName()).supported;
  std::vector<std::string> names;
  for (const auto& pattern : matching) {
    const auto matched = deriviz::matching(supported, pattern);
    names.insert(names.end(), matched.begin(), matched.end());
  }
  return ModelUtilities::formatModelFiles(deriviz::orderedSet(names));
}

ModelSupport ModelLifecycle::recommendedRemoteModels(const std::string& from,
                                                     const std::optional<fs::path>& downloadBase,
                                                     const std::optional<std::string>& token,
                                                     const std::string& remoteConfigName,
                                                     const std::string& endpoint,
                                                     std::stop_token stop) {
  const auto config =
      fetchModelSupportConfig(from, downloadBase, token, remoteConfigName, endpoint, stop);
  return ModelUtilities::modelSupport(deviceName(), config);
}

std::string ModelLifecycle::deviceName() {
  // Computed once per process; the function-local static is initialized once even under concurrent
  // first calls.
  static const std::string name = deviceName(deriviz::ProcessInfo::machineFacts());
  return name;
}

// Example: a CPU with avx2 and fma reporting 15.5 GiB is "Linux-AVX2-16GB", followed by the CPU
// model in parentheses when it is known.
std::string ModelLifecycle::deviceName(const deriviz::MachineFacts& facts) {
  const auto has = [&](const char* feature) { return facts.cpuFeatures.contains(feature); };
  std::string vectorUnit = "Generic";
  // Checked from widest to narrowest and the first match wins; avx2 without fma falls through to
  // the sse4_2 check.
  if (has("avx512f")) {
    vectorUnit = "AVX512";
  } else if (has("avx2") && has("fma")) {
    vectorUnit = "AVX2";
  } else if (has("sse4_2")) {
    vectorUnit = "SSE";
  } else if (has("asimd") || has("neon")) {
    vectorUnit = "NEON";
  }
  // The kernel reports somewhat less than is installed; a tenth of slack keeps an 8 GB machine
  // in the 8 GB class.
  constexpr double kGibibyte = 1024.0 * 1024.0 * 1024.0;
  const double gibibytes = static_cast<double>(facts.memoryBytes) / kGibibyte;
  int memoryClass = 0;
  // Keeps the largest power of two from 1 to 64 reached at 90 percent: 7.4 GiB gives 8, 7.1 GiB
  // gives 4, under 0.9 GiB gives 0, and anything above 64 stays 64.
  for (int size = 1; size <= 64; size *= 2) {
    if (gibibytes >= 0.9 * size) memoryClass = size;
  }
  std::string name = fmt::format("Linux-{}-{}GB", vectorUnit, memoryClass);
  if (!facts.cpuModel.empty()) name += fmt::format(" ({})", facts.cpuModel);
  return name;
}

std::string thisDeviceName() {
  return ModelLifecycle::deviceName();
}

ModelSupport ModelLifecycle::recommendedModels() {
  // Uses the device name alone; no remote config is fetched.
  const std::string name = deviceName();
  Logging::debug({"Running on ", name}, "");
  return ModelUtilities::modelSupport(name, std::nullopt);
}

void ModelLifecycle::prewarmModels(std::stop_token stop) {
  // The same load path in prewarm mode: no tokenizer is loaded and the state ends as prewarmed.
  loadModels(true, stop);
}

// Loads, in order, the feature extractor, the optional prefill, the text decoder and the audio
// encoder, skipping any stage the shared stages do not provide and checking for a stop before
// each. Full mode then loads the tokenizer and ends as loaded.
void ModelLifecycle::loadModels(bool prewarmMode, std::stop_token stop) {
  setModelState(prewarmMode ? ModelState::prewarming : ModelState::loading);
  const double start = now();
  const auto folder = modelFolder();
  // Throws before any file is looked at when setupModels has set no folder.
  if (!folder) throw VuvezurOrovo::modelsUnavailable("Model folder is not set.");
  Logging::debug({"Loading models from ", folder->string(),
                  " with prewarmMode: ", prewarmMode ? "true" : "false"},
                 "");

  const fs::path melUrl = ModelUtilities::detectModelURL(*folder, "MelSpectrogram");
  const fs::path encoderUrl = ModelUtilities::detectModelURL(*folder, "AudioEncoder");
  const fs::path decoderUrl = ModelUtilities::detectModelURL(*folder, "TextDecoder");
  const fs::path prefillUrl = ModelUtilities::detectModelURL(*folder, "TextDecoderContextPrefill");
  // The prefill model is optional and not required here.
  for (const auto& url : {melUrl, encoderUrl, decoderUrl}) {
    if (!existsAt(url)) {
      throw VuvezurOrovo::modelsUnavailable("Model file not found at " + url.string());
    }
  }
  const ModelComputeOptions compute = modelCompute();

  if (const auto featureExtractor = stages_->featureExtractorModel()) {
    checkStop(stop);
    Logging::debug("Loading feature extractor");
    featureExtractor->loadModel(melUrl, compute.melCompute, prewarmMode);
    Logging::debug("Loaded feature extractor");
  }

  // Only when the prefill file exists is the prefill stage asked for and loaded.
  if (existsAt(prefillUrl)) {
    checkStop(stop);
    Logging::debug("Loading text decoder prefill data");
    if (const auto prefill = stages_->installNewDecoderPrefill()) {
      prefill->loadModel(prefillUrl, compute.prefillCompute, prewarmMode);
    }
    Logging::debug("Loaded text decoder prefill data");
  }

  if (const auto decoder = stages_->textDecoderModel()) {
    checkStop(stop);
    Logging::debug("Loading text decoder");
    const double stepStart = now();
    decoder->loadModel(decoderUrl, compute.textDecoderCompute, prewarmMode);
    const double elapsed = now() - stepStart;
    {
      // A prewarm records the specialization time and a full load the load time, so a prewarm
      // followed by a load fills both.
      std::lock_guard lock(mutex_);
      (prewarmMode ? currentTimings_.decoderSpecializationTime : currentTimings_.decoderLoadTime) =
          elapsed;
    }
    Logging::debug("Loaded text decoder in " + seconds(elapsed) + "s");
  }

  if (const auto encoder = stages_->audioEncoderModel()) {
    checkStop(stop);
    Logging::debug("Loading audio encoder");
    const double stepStart = now();
    encoder->loadModel(encoderUrl, compute.audioEncoderCompute, prewarmMode);
    const double elapsed = now() - stepStart;
    {
      std::lock_guard lock(mutex_);
      (prewarmMode ? currentTimings_.encoderSpecializationTime : currentTimings_.encoderLoadTime) =
          elapsed;
    }
    Logging::debug("Loaded audio encoder in " + seconds(elapsed) + "s");
  }

  if (prewarmMode) {
    // Returns before the tokenizer and the loaded state; the total of this pass is kept for the
    // later full load.
    setModelState(ModelState::prewarmed);
    std::lock_guard lock(mutex_);
    currentTimings_.prewarmLoadTime = now() - start;
    return;
  }

  loadTokenizerIfNeeded(stop);
  setModelState(ModelState::loaded);
  double modelLoading = 0;
  {
    std::lock_guard lock(mutex_);
    // Adds the recorded prewarm time: a 3.0 s prewarm followed by a 1.5 s load reports 4.5 s.
    currentTimings_.modelLoading = now() - start + currentTimings_.prewarmLoadTime;
    modelLoading = currentTimings_.modelLoading;
  }
  Logging::info({"Loaded models for whisper size: ", description(modelVariant()), " in ",
                 seconds(modelLoading), "s"},
                "");
}

void ModelLifecycle::loadTokenizerIfNeeded(std::stop_token stop) {
  // An existing tokenizer leaves the variant and multilingual flag as they are.
  if (stages_->hasTokenizer()) {
    Logging::debug("Tokenizer already exists on Dazivizi, skipping load");
    return;
  }
  const auto logitsSize = stages_->decoderLogitsSize();
  // Both model sizes are needed to tell the variant, so either one missing means no tokenizer.
  if (!logitsSize) throw VuvezurOrovo::tokenizerUnavailable();
  const auto embedSize = stages_->encoderEmbedSize();
  if (!embedSize) throw VuvezurOrovo::tokenizerUnavailable();

  stages_->setDecoderMultilingual(ModelUtilities::isModelMultilingual(logitsSize));
  const ModelVariant variant = ModelUtilities::detectVariant(*logitsSize, *embedSize);
  setModelVariant(variant);
  Logging::debug({"Loading tokenizer for ", description(variant)}, "");
  const double start = now();

  std::vector<fs::path> searchPaths;
  // With a folder the tokenizer is looked for in it and in the local copy of the variant's
  // tokenizer repository under it; without one the search list is empty.
  if (const auto folder = modelFolder()) {
    const platform::hub::HubApi hub({.downloadBase = *folder, .token = std::nullopt});
    searchPaths = {*folder,
                   hub.localRepoLocation(ModelUtilities::tokenizerNameForVariant(variant))};
  }
  // Given the endpoint stored by setupModels and the background-session setting alongside the
  // search paths.
  auto loaded =
      ModelUtilities::loadTokenizer(variant, tokenizerFolder(), searchPaths,
                                    useBackgroundDownloadSession(), modelEndpoint(), stop);
  const double elapsed = now() - start;
  {
    std::lock_guard lock(mutex_);
    currentTimings_.tokenizerLoadTime = elapsed;
  }
  stages_->setTokenizer(std::move(loaded));
  Logging::debug("Loaded tokenizer in " + seconds(elapsed) + "s");
}

void ModelLifecycle::unloadModels() {
  setModelState(ModelState::unloading);
  // Each stage the shared stages provide is unloaded; absent ones are skipped.
  for (const auto& stage : {stages_->featureExtractorModel(), stages_->audioEncoderModel(),
                            stages_->textDecoderModel()}) {
    if (stage) stage->unloadModel();
  }
  setModelState(ModelState::unloaded);
  Logging::info("Unloaded all models");
}

void ModelLifecycle::clearState() {
  // Resetting the timings also clears prewarmLoadTime, so it is not added to the next full load.
  stages_->stopRecording();
  setCurrentTimings(TranscriptionTimings());
}

void ModelLifecycle::loggingCallback(deriviz::Logging::Callback callback) {
  // Sets the callback on the shared logger, so it affects every user of that logger, not only this
  // object.
  deriviz::Logging::shared().setLoggingCallback(std::move(callback));
}

}  // namespace dazivizi
