/*
 * Drives the dazivizi engine for the transcriber. loadModel builds a config from the model name,
 * storage folder and hub endpoint. It adapts the engine's set-up progress into ModelLoadProgress
 * for the registered handler, creates the facade under the stop token and stores it. Each
 * transcription copies the stored facade pointer under the lock, builds decoding options from the
 * language and the encoded prompt, runs the facade on a file or on samples, and joins the result
 * texts. The mutex guards only the handler and the facade pointer, and both are copied out before
 * any engine call.
 */
#include "modules/transcriber/LiveDaziviziDriver.h"

#include <cstdlib>

#include "modules/transcriber/TranscriberError.h"
#include "platform/foundation/AppPaths.h"

namespace quorvane {

LiveDaziviziDriver::LiveDaziviziDriver(std::optional<std::string> modelEndpoint)
    : modelEndpoint_(std::move(modelEndpoint)) {}

dazivizi::DaziviziConfig LiveDaziviziDriver::configuration(
    const std::string& name, const std::filesystem::path& modelStorage) const {
  dazivizi::DaziviziConfig config;
  config.model = name;
  config.downloadBase = modelStorage;
  config.modelRepo = modelRepo;
  config.modelEndpoint = modelEndpoint_;
  config.verbose = false;
  config.logLevel = dazivizi::Logging::LogLevel::error;
  // With prewarm, load and download all on, a single create call fetches a missing model and
  // leaves it ready to transcribe.
  config.prewarm = true;
  config.load = true;
  config.download = true;
  return config;
}

void LiveDaziviziDriver::setLoadProgressHandler(ModelLoadProgressHandler handler) {
  std::lock_guard lock(lock_);
  progress_ = std::move(handler);
}

void LiveDaziviziDriver::loadModel(const std::string& name,
                                   const std::filesystem::path& modelStorage,
                                   std::stop_token stop) {
  // The folder is created before the engine runs, because downloadBase points into it.
  platform::ensurePrivateFolder(modelStorage);
  auto config = configuration(name, modelStorage);
  ModelLoadProgressHandler progress;
  {
    std::lock_guard lock(lock_);
    // The handler is copied under the lock, so a concurrent setLoadProgressHandler cannot change
    // the one this load reports to.
    progress = progress_;
  }
  if (progress) {
    config.modelSetupProgress = [progress](const dazivizi::ModelSetupProgress& step) {
      using Engine = dazivizi::ModelSetupProgress::Phase;
      using Phase = ModelLoadProgress::Phase;
      // Initialized so that phase has a value even if step.phase matches no case below.
      Phase phase = Phase::loading;
      switch (step.phase) {
        case Engine::downloading:
          phase = Phase::downloading;
          break;
        case Engine::converting:
          phase = Phase::converting;
          break;
        case Engine::loading:
          phase = Phase::loading;
          break;
        case Engine::needsNetwork:
          phase = Phase::needsNetwork;
          break;
        case Engine::notEnoughSpace:
          phase = Phase::notEnoughSpace;
          break;
        case Engine::hubFailed:
          phase = Phase::hubFailed;
          break;
        case Engine::transferFailed:
          phase = Phase::transferFailed;
          break;
      }
      progress({.phase = phase,
                .completedBytes = step.completedBytes,
                .totalBytes = step.totalBytes,
                .checkpointFolder = step.checkpointFolder,
                .neededBytes = step.neededBytes,
                .freeBytes = step.freeBytes,
                .httpStatus = step.httpStatus});
    };
  }
  auto facade = dazivizi::Dazivizi::create(config, stop);
  // The lock is taken only after creation, so transcriptions can still reach the previous facade
  // while a new one is being built.
  std::lock_guard lock(lock_);
  pipeline_ = std::move(facade);
}

std::string LiveDaziviziDriver::transcribe(const std::filesystem::path& audioFile,
                                           const std::optional<std::string>& language,
                                           const std::optional<std::string>& prompt,
                                           std::stop_token stop) {
  return run(language, prompt,
             [&](dazivizi::Dazivizi& pipeline, const dazivizi::DecodingOptions& options) {
               return pipeline.transcribe(audioFile, options, {}, stop);
             });
}

std::string LiveDaziviziDriver::transcribe(const std::vector<float>& samples,
                                           const std::optional<std::string>& language,
                                           const std::optional<std::string>& prompt,
                                           std::stop_token stop) {
  return run(language, prompt,
             [&](dazivizi::Dazivizi& pipeline, const dazivizi::DecodingOptions& options) {
               return pipeline.transcribe(samples, options, {}, {}, stop);
             });
}

std::string LiveDaziviziDriver::run(const std::optional<std::string>& language,
                                    const std::optional<std::string>& prompt,
                                    const Run& transcribe) {
  std::shared_ptr<dazivizi::Dazivizi> pipeline;
  {
    std::lock_guard lock(lock_);
    // Copying the shared_ptr keeps this facade alive for the whole call, even if a later load
    // replaces pipeline_.
    pipeline = pipeline_;
  }
  if (!pipeline) throw TranscriberError::transcriptionFailed("pipeline not loaded");

  const auto tokenizer = pipeline->tokenizer();
  const auto options = decodingOptions(language, prompt, [&tokenizer](const std::string& text) {
    // Without a tokenizer, the prompt encodes to no tokens.
    return tokenizer ? tokenizer->encode(text) : std::vector<std::int64_t>{};
  });
  const auto results = transcribe(*pipeline, options);
  std::string text;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Example: results "Hello" and "world." give "Hello world."; no results give an empty string,
    // which the transcriber rejects as emptyTranscript.
    if (i > 0) text += " ";
    text += results[i]->text();
  }
  return text;
}

dazivizi::DecodingOptions LiveDaziviziDriver::decodingOptions(
    const std::optional<std::string>& language, const std::optional<std::string>& prompt,
    const Encode& encode) {
  dazivizi::DecodingOptions::Arguments arguments;
  arguments.language = language;
  // Example: a 600-byte prompt exceeds maxPromptBytes and sends no prompt tokens; an empty prompt
  // sends none either.
  if (prompt && !prompt->empty() && prompt->size() <= maxPromptBytes) {
    arguments.promptTokens = encode(*prompt);
  }
  // The prompt's default language would otherwise force English on an automatic language.
  if (!language) arguments.detectLanguage = true;
  return dazivizi::DecodingOptions(arguments);
}

std::optional<std::string> modelEndpointFromEnvironment() {
  const char* endpoint = std::getenv("HF_ENDPOINT");
  if (endpoint == nullptr || *endpoint == '\0') return std::nullopt;
  return std::string(endpoint);
}

std::shared_ptr<DaziviziDriver> makeLiveDaziviziDriver(std::optional<std::string> modelEndpoint) {
  return std::make_shared<LiveDaziviziDriver>(std::move(modelEndpoint));
}

std::shared_ptr<DaziviziTranscriber> makeLiveDaziviziTranscriber(
    platform::TaskEnvironment environment, std::optional<std::string> modelEndpoint) {
  // Uses the two-argument create, so the default model name and data folder apply.
  return DaziviziTranscriber::create(std::move(environment),
                                     makeLiveDaziviziDriver(std::move(modelEndpoint)));
}

}  // namespace quorvane
