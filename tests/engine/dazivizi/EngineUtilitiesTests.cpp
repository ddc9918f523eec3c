/*
 * Checks the engine's small helpers against fixed inputs: word normalization for comparing
 * transcripts, trimming of special-token delimiters, segment lookup, path resolution, and the
 * model utilities that pick a variant from a model's output sizes and name model folders. Most
 * tests run a table of cases through one call and tag each failure with its input, so a single
 * broken row is easy to spot. The logging test takes over the shared logger's callback and level,
 * and puts both back before it checks its result, so later tests run without a capture.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/dazivizi/core/TranscriptionSegment.h"
#include "engine/dazivizi/utilities/EngineExtensions.h"
#include "engine/dazivizi/utilities/ModelUtilities.h"
#include "engine/deriviz-core/Logging.h"

using namespace dazivizi;

// Per these rows, normalizing lower-cases, drops apostrophes, turns a hyphen inside a word into a
// space, removes other punctuation, keeps symbols such as $ and +, collapses runs of spaces and
// trims the ends; an empty string stays empty.
TEST(EngineExtensions, NormalizesWordsForComparison) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"  Don't-stop, ME  now! ", "dont stop me now"},
      {"a\u2013b", "ab"},    // an en dash is punctuation, not a hyphen
      {"$5 + 3", "$5 + 3"},  // symbols stay
      {"\u00c9T\u00c9 \u00bfs\u00ed?", "\u00e9t\u00e9 s\u00ed"},
      {"a - b", "a b"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalized(text), expected) << text;
}

// Only delimiter characters at the two ends are removed: the same characters in the middle stay,
// and a token made of nothing else trims to an empty string.
TEST(EngineExtensions, TrimsSpecialTokenCharactersAtTheEnds) {
  EXPECT_EQ(trimmingSpecialTokenCharacters("<|en|>"), "en");
  EXPECT_EQ(trimmingSpecialTokenCharacters("<|0.00|>"), "0.00");
  EXPECT_EQ(trimmingSpecialTokenCharacters("a<|>b"), "a<|>b");
  EXPECT_EQ(trimmingSpecialTokenCharacters("<|>"), "");
}

// Per these cases a segment counts as present when some segment in the list has the same start,
// whatever its id, end or text; equal id and text with another start is not found, and an empty
// list finds nothing.
TEST(EngineExtensions, SegmentsAreFoundByTheirStartAlone) {
  const auto segment = [](std::int64_t id, float start, float end, std::string text) {
    TranscriptionSegment result;
    result.id = id;
    result.start = start;
    result.end = end;
    result.text = std::move(text);
    return result;
  };
  const std::vector<TranscriptionSegment> segments{segment(0, 0.0f, 1.0f, "a"),
                                                   segment(1, 1.0f, 2.0f, "b")};
  EXPECT_TRUE(contains(segments, segment(7, 1.0f, 9.0f, "other")));
  EXPECT_FALSE(contains(segments, segment(1, 1.5f, 2.0f, "b")));
  EXPECT_FALSE(contains(std::vector<TranscriptionSegment>{}, segment(0, 0.0f, 1.0f, "a")));
  // The test host is not a simulator, and a relative path resolves against the process's current
  // directory.
  EXPECT_FALSE(isRunningOnSimulator());
  EXPECT_EQ(resolveAbsolutePath("models"), (std::filesystem::current_path() / "models").string());
}

// The vocabulary size picks the family (51865 multilingual, 51864 English-only in this table) and
// the encoder width picks the size within it. An unlisted width such as 999 falls back to base, an
// unknown vocabulary gives base too, and 51866 with width 384 gives largev3.
TEST(EngineModelUtilities, VariantsFromVocabularySizeAndEncoderWidth) {
  struct Case {
    std::int64_t logits;
    std::int64_t encoder;
    ModelVariant variant;
  };
  using enum ModelVariant;
  const Case cases[] = {
      {51865, 384, tiny},     {51865, 512, base},      {51865, 768, small},   {51865, 1024, medium},
      {51865, 1280, largev2}, {51865, 999, base},      {51864, 384, tinyEn},  {51864, 512, baseEn},
      {51864, 768, smallEn},  {51864, 1024, mediumEn}, {51864, 1280, baseEn}, {51866, 384, largev3},
      {50000, 512, base},
  };
  for (const auto& [logits, encoder, variant] : cases) {
    EXPECT_EQ(ModelUtilities::detectVariant(logits, encoder), variant) << logits << " " << encoder;
  }
  // Where detectVariant still answers base for this pair, variantForDimensions returns no value.
  EXPECT_FALSE(ModelUtilities::variantForDimensions(50000, 512).has_value());
}

// Messages are collected only at error level. The callback and level are reset before the
// comparison so that a failed expectation cannot leave the logger capturing into this test's local
// vector.
TEST(EngineModelUtilities, AnUnrecognisedVocabularyIsLoggedAsAnError) {
  using deriviz::Logging;
  std::vector<std::string> messages;
  Logging::shared().setLoggingCallback(
      [&](const std::string& message) { messages.push_back(message); });
  Logging::shared().setLogLevel(Logging::LogLevel::error);
  EXPECT_EQ(ModelUtilities::detectVariant(50000, 512), ModelVariant::base);
  EXPECT_EQ(ModelUtilities::detectVariant(51865, 512), ModelVariant::base);
  Logging::shared().setLoggingCallback({});
  Logging::shared().setLogLevel(Logging::LogLevel::none);
  // Only the unknown vocabulary logs; the known pair 51865 and 512 adds no line.
  EXPECT_EQ(messages, std::vector<std::string>{
                          "Unrecognized vocabulary size: 50000, defaulting to base variant"});
}

// Per these cases only 51864 counts as English-only; 51865, 51866, zero and an absent size all
// count as multilingual.
TEST(EngineModelUtilities, MultilingualAndTokenizerNames) {
  using enum ModelVariant;

  EXPECT_FALSE(ModelUtilities::isModelMultilingual(51864));
  for (const std::optional<std::int64_t> size :
       {std::optional<std::int64_t>(51865), std::optional<std::int64_t>(51866),
        std::optional<std::int64_t>(0), std::optional<std::int64_t>()}) {
    EXPECT_TRUE(ModelUtilities::isModelMultilingual(size));
  }
  EXPECT_EQ(ModelUtilities::tokenizerNameForVariant(largev2), "openai/whisper-large-v2");
  EXPECT_EQ(ModelUtilities::tokenizerNameForVariant(baseEn), "openai/whisper-base.en");
}

TEST(EngineModelUtilities, FormatsModelFolderNames) {
  EXPECT_EQ(ModelUtilities::formatModelFiles({"m-base/AudioEncoder.mlmodelc/weights",
                                              "m-base/config.json", "m-tiny.en/x", "config.json",
                                              "m-small_q/x", "z-large-v3/x", "d-large-v2/x"}),
            (std::vector<std::string>{"m-tiny.en", "m-base", "d-large-v2", "z-large-v3"}));
  EXPECT_TRUE(ModelUtilities::formatModelFiles({}).empty());
  EXPECT_EQ(ModelUtilities::formatModelFiles({"b-base/x", "a-base/y", "b-base/z"}),
            (std::vector<std::string>{"a-base", "b-base"}));
  // The core's helpers are reached through the engine's namespace as well.
  EXPECT_EQ(ModelUtilities::detectModelURL("/models", "TextDecoder"),
            std::filesystem::path("/models/TextDecoder.mlmodelc"));
}
