/*
 * Builds decoding options from their argument defaults and codes them to and from JSON. encode and
 * decode visit the fields in the same order under the same keys, writing and reading the optional
 * ones only when present.
 */
#include "engine/dazivizi/core/DecodingOptions.h"

namespace dazivizi {

using deriviz::Json;
using deriviz::KeyedDecoder;
using deriviz::KeyedEncoder;
using Tokens = std::vector<std::int64_t>;

// Every argument is taken by value, so its strings and token lists are moved in rather than
// copied.
DecodingOptions::DecodingOptions(Arguments arguments)
    : verbose(arguments.verbose),
      task(arguments.task),
      language(std::move(arguments.language)),
      temperature(arguments.temperature),
      temperatureIncrementOnFallback(arguments.temperatureIncrementOnFallback),
      temperatureFallbackCount(arguments.temperatureFallbackCount),
      sampleLength(arguments.sampleLength),
      topK(arguments.topK),
      usePrefillPrompt(arguments.usePrefillPrompt),
      usePrefillCache(arguments.usePrefillCache),
      detectLanguage(arguments.detectLanguage.value_or(!arguments.usePrefillPrompt)),
      skipSpecialTokens(arguments.skipSpecialTokens),
      withoutTimestamps(arguments.withoutTimestamps),
      wordTimestamps(arguments.wordTimestamps),
      maxInitialTimestamp(arguments.maxInitialTimestamp),
      maxWindowSeek(arguments.maxWindowSeek),
      clipTimestamps(std::move(arguments.clipTimestamps)),
      windowClipTime(arguments.windowClipTime),
      promptTokens(std::move(arguments.promptTokens)),
      prefixTokens(std::move(arguments.prefixTokens)),
      suppressBlank(arguments.suppressBlank),
      supressTokens(std::move(arguments.supressTokens).value_or(Tokens{})),
      compressionRatioThreshold(arguments.compressionRatioThreshold),
      logProbThreshold(arguments.logProbThreshold),
      firstTokenLogProbThreshold(arguments.firstTokenLogProbThreshold),
      noSpeechThreshold(arguments.noSpeechThreshold),
      concurrentWorkerCount(arguments.concurrentWorkerCount.value_or(16)),
      chunkingStrategy(arguments.chunkingStrategy) {}

// Plain members are always written and optional ones only when present, so a default
// DecodingOptions writes no language, maxInitialTimestamp, maxWindowSeek, promptTokens,
// prefixTokens or chunkingStrategy key, yet writes all four thresholds with their default values.
Json DecodingOptions::encode() const {
  KeyedEncoder out;
  out.encode("verbose", verbose);
  out.encode("task", task);
  out.encodeIfPresent("language", language);
  out.encode("temperature", temperature);
  out.encode("temperatureIncrementOnFallback", temperatureIncrementOnFallback);
  out.encode("temperatureFallbackCount", temperatureFallbackCount);
  out.encode("sampleLength", sampleLength);
  out.encode("topK", topK);
  out.encode("usePrefillPrompt", usePrefillPrompt);
  out.encode("usePrefillCache", usePrefillCache);
  out.encode("detectLanguage", detectLanguage);
  out.encode("skipSpecialTokens", skipSpecialTokens);
  out.encode("withoutTimestamps", withoutTimestamps);
  out.encode("wordTimestamps", wordTimestamps);
  out.encodeIfPresent("maxInitialTimestamp", maxInitialTimestamp);
  out.encodeIfPresent("maxWindowSeek", maxWindowSeek);
  // Written even when empty, as an empty list.
  out.encode("clipTimestamps", clipTimestamps);
  out.encode("windowClipTime", windowClipTime);
  out.encodeIfPresent("promptTokens", promptTokens);
  out.encodeIfPresent("prefixTokens", prefixTokens);
  out.encode("suppressBlank", suppressBlank);
  out.encode("supressTokens", supressTokens);
  out.encodeIfPresent("compressionRatioThreshold", compressionRatioThreshold);
  out.encodeIfPresent("logProbThreshold", logProbThreshold);
  out.encodeIfPresent("firstTokenLogProbThreshold", firstTokenLogProbThreshold);
  out.encodeIfPresent("noSpeechThreshold", noSpeechThreshold);
  out.encode("concurrentWorkerCount", concurrentWorkerCount);
  out.encodeIfPresent("chunkingStrategy", chunkingStrategy);
  return std::move(out).finish();
}

// Required keys go through decode and optional ones through decodeIfPresent, with `where` handed
// to the decoder as the location of this object.
DecodingOptions DecodingOptions::decode(const Json& json, std::string_view where) {
  KeyedDecoder in(json, std::string(where));
  // Default construction only gives each member a starting value; every member is overwritten
  // below, so none of the Arguments defaults survives.
  DecodingOptions options;
  options.verbose = in.decode<bool>("verbose");
  options.task = in.decode<DecodingTask>("task");
  options.language = in.decodeIfPresent<std::string>("language");
  options.temperature = in.decode<float>("temperature");
  options.temperatureIncrementOnFallback = in.decode<float>("temperatureIncrementOnFallback");
  options.temperatureFallbackCount = in.decode<std::int64_t>("temperatureFallbackCount");
  options.sampleLength = in.decode<std::int64_t>("sampleLength");
  options.topK = in.decode<std::int64_t>("topK");
  options.usePrefillPrompt = in.decode<bool>("usePrefillPrompt");
  options.usePrefillCache = in.decode<bool>("usePrefillCache");
  // Read as stored, not derived from usePrefillPrompt.
  options.detectLanguage = in.decode<bool>("detectLanguage");
  options.skipSpecialTokens = in.decode<bool>("skipSpecialTokens");
  options.withoutTimestamps = in.decode<bool>("withoutTimestamps");
  options.wordTimestamps = in.decode<bool>("wordTimestamps");
  options.maxInitialTimestamp = in.decodeIfPresent<float>("maxInitialTimestamp");
  options.maxWindowSeek = in.decodeIfPresent<std::int64_t>("maxWindowSeek");
  options.clipTimestamps = in.decode<std::vector<float>>("clipTimestamps");
  options.windowClipTime = in.decode<float>("windowClipTime");
  options.promptTokens = in.decodeIfPresent<Tokens>("promptTokens");
  options.prefixTokens = in.decodeIfPresent<Tokens>("prefixTokens");
  options.suppressBlank = in.decode<bool>("suppressBlank");
  // Required here although optional among the Arguments, since encode writes the resolved list
  // every time; the same holds for concurrentWorkerCount.
  options.supressTokens = in.decode<Tokens>("supressTokens");
  options.compressionRatioThreshold = in.decodeIfPresent<float>("compressionRatioThreshold");
  options.logProbThreshold = in.decodeIfPresent<float>("logProbThreshold");
  options.firstTokenLogProbThreshold = in.decodeIfPresent<float>("firstTokenLogProbThreshold");
  // A document without this key gives an absent threshold and no silence rule, not the 0.6
  // default.
  options.noSpeechThreshold = in.decodeIfPresent<float>("noSpeechThreshold");
  options.concurrentWorkerCount = in.decode<std::int64_t>("concurrentWorkerCount");
  options.chunkingStrategy = in.decodeIfPresent<ChunkingStrategy>("chunkingStrategy");
  return options;
}

}  // namespace dazivizi
