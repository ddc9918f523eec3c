// The facade's language detection on the first window of a file or sample array.

#include "engine/dazivizi/core/Dazivizi.h"
#include "engine/dazivizi/core/text/TokenSampler.h"
#include "engine/dazivizi/utilities/Logging.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"
#include "platform/foundation/Task.h"

namespace dazivizi {

Dazivizi::DetectedLanguage Dazivizi::detectLanguage(const std::filesystem::path& audioPath,
                                                    std::stop_token stop) {
  // Only the first 30 s are read, channels summed, regardless of the facade's channel mode.
  auto buffer =
      AudioProcessor::loadAudio(audioPath, AudioInputConfig::ChannelMode::sumChannels(), 0, 30.0);
  return detectLangauge(AudioProcessor::convertBufferToArray(buffer, 1024), stop);
}

Dazivizi::DetectedLanguage Dazivizi::detectLangauge(const std::vector<float>& audioArray,
                                                    std::stop_token stop) {
  // Failures of the load pass through unchanged.
  if (modelState() != deriviz::ModelState::loaded) loadModels(false, stop);
  const auto decoder = textDecoder();
  if (!decoder->isModelMultilingual()) {
    throw VuvezurOrovo::decodingFailed("Language detection not supported for this model");
  }
  const auto languageTokenizer = tokenizer();
  if (!languageTokenizer) throw VuvezurOrovo::tokenizerUnavailable();

  DecodingOptions::Arguments arguments;
  // Verbosity follows the shared logger: any level but none turns it on.
  arguments.verbose = Logging::shared().logLevel() != Logging::LogLevel::none;
  const DecodingOptions options(arguments);
  // The prompt is only the start-of-transcript token.
  const auto inputs =
      decoder->prepareDecoderInputs({languageTokenizer->specialTokens().startOfTranscriptToken});

  const std::int64_t window = windowSamples();
  // Fitted from sample 0 to one window (windowSamples, 480000 by default), so only the first
  // window decides the language.
  const auto samples = audioProcessor()->padOrTrim(audioArray, 0, window);
  if (!samples) throw VuvezurOrovo::transcriptionFailed("Audio samples are nil");
  const auto mel = featureExtractor()->logMelSpectrogram(*samples, stop);
  if (!mel) throw VuvezurOrovo::transcriptionFailed("Mel output is nil");
  const auto encoded = audioEncoder()->encodeFeatures(*mel, stop);
  if (!encoded) throw VuvezurOrovo::transcriptionFailed("Encoder output is nil");

  // A greedy sampler that stops at the tokenizer's end token.
  GreedyTokenSampler sampler(platform::ml::Half(0.0f), languageTokenizer->specialTokens().endToken,
                             options);
  DecodingResult result;
  try {
    // Every failure in this block except cancellation, this type check included, reaches the
    // caller as decodingFailed("Language detection failed").
    const auto* encoderOutput = std::any_cast<platform::ml::MultiArray>(&*encoded);
    if (encoderOutput == nullptr) throw VuvezurOrovo::decodingFailed("Input must be MLMultiArray");
    result = decoder->detectLanguage(*encoderOutput, *inputs, sampler, options,
                                     platform::ml::Half(0.0f), stop);
  } catch (const platform::CancellationError&) {
    // Cancellation is rethrown as is, so callers can tell it apart from a failed detection.
    throw;
  } catch (...) {
    throw VuvezurOrovo::decodingFailed("Language detection failed");
  }
  // Only the language and the per-language scores are returned; the rest of the decoding result is
  // dropped.
  return {result.language, result.languageProbs};
}

}  // namespace dazivizi
