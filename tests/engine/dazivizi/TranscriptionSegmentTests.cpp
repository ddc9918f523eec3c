/*
 * Checks the segment and word-timing records: their defaults, JSON round-trips and required keys,
 * and how an absent word list differs from an empty one. It also covers unclamped durations and
 * the equality and hashing rules, which compare text after Unicode normalization.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

#include "engine/dazivizi/core/TranscriptionSegment.h"

namespace dazivizi {
namespace {

using deriviz::DecodingError;
using deriviz::Json;

// Every word gets the same two tokens and probability 0.75, so words differ only by text and
// times.
WordTiming word(std::string text, float start, float end) {
  return WordTiming{std::move(text), {101, 102}, start, end, 0.75f};
}

// A default segment already holds one empty log-prob map, and its encoding leaves the words key
// out entirely.
TEST(TranscriptionSegmentTest, DefaultsHoldOneEmptyLogProbMap) {
  TranscriptionSegment segment;
  EXPECT_TRUE(segment.tokens.empty());
  ASSERT_EQ(segment.tokenLogProbs.size(), 1u);
  EXPECT_TRUE(segment.tokenLogProbs[0].empty());
  EXPECT_EQ(segment.temperature, 1.0f);
  EXPECT_EQ(segment.compressionRatio, 1.0f);
  EXPECT_EQ(segment.encode().dump(),
            R"({"id":0,"seek":0,"start":0.0,"end":0.0,"text":"","tokens":[],)"
            R"("tokenLogProbs":[{}],"temperature":1.0,"avgLogprob":0.0,)"
            R"("compressionRatio":1.0,"noSpeechProb":0.0})");
}

// An absent word list and an empty one are unequal, and only the empty one is encoded. On decode,
// a missing key or null reads back as absent, and an empty array reads back as empty.
TEST(TranscriptionSegmentTest, AbsentAndEmptyWordsDiffer) {
  TranscriptionSegment absent;
  TranscriptionSegment empty;
  empty.words = std::vector<WordTiming>{};
  EXPECT_NE(absent, empty);
  EXPECT_FALSE(absent.encode().contains("words"));
  EXPECT_EQ(empty.encode()["words"], Json::array());

  Json json = absent.encode();
  EXPECT_EQ(TranscriptionSegment::decode(json).words, std::nullopt);
  json["words"] = nullptr;
  EXPECT_EQ(TranscriptionSegment::decode(json).words, std::nullopt);
  json["words"] = Json::array();
  EXPECT_EQ(TranscriptionSegment::decode(json).words, std::vector<WordTiming>{});
}

TEST(TranscriptionSegmentTest, RoundTripWithWordsAndLogProbs) {
  TranscriptionSegment segment{.id = 3,
                               .seek = 480000,
                               .start = 30.5f,
                               .end = 31.25f,
                               .text = " Hello there.",
                               .tokens = {50364, 2425, 50400},
                               .tokenLogProbs = {{{50364, -0.1f}}, {{2425, -0.25f}}, {{50400, -2}}},
                               .temperature = 0.2f,
                               .avgLogprob = -0.4f,
                               .compressionRatio = 1.1f,
                               .noSpeechProb = 0.01f,
                               .words = std::vector<WordTiming>{word(" Hello", 30.5f, 30.9f)}};
  Json json = segment.encode();
  // The integer map keys become JSON strings, and the whole float -2 is written as -2.0.
  EXPECT_EQ(json["tokenLogProbs"].dump(), R"([{"50364":-0.1},{"2425":-0.25},{"50400":-2.0}])");
  EXPECT_EQ(TranscriptionSegment::decode(Json::parse(json.dump())), segment);
}

// Each key except words must be present and non-null. The log-prob map keys must also parse as
// integers, so "abc" fails.
TEST(TranscriptionSegmentTest, EveryKeyButWordsIsRequired) {
  for (const char* key : {"id", "seek", "start", "end", "text", "tokens", "tokenLogProbs",
                          "temperature", "avgLogprob", "compressionRatio", "noSpeechProb"}) {
    Json json = TranscriptionSegment().encode();
    json.erase(key);
    EXPECT_THROW(TranscriptionSegment::decode(json), DecodingError) << key;
    json[key] = nullptr;
    EXPECT_THROW(TranscriptionSegment::decode(json), DecodingError) << key;
  }
  Json badKey = TranscriptionSegment().encode();
  badKey["tokenLogProbs"] = Json::parse(R"([{"abc": -1.0}])");
  EXPECT_THROW(TranscriptionSegment::decode(badKey), DecodingError);
}

TEST(TranscriptionSegmentTest, DurationIsNotClamped) {
  // duration is end minus start with no clamping, so 1.0 - 1.5 gives -0.5.
  EXPECT_FLOAT_EQ((TranscriptionSegment{.start = 1.5f, .end = 1.0f}.duration()), -0.5f);
  EXPECT_FLOAT_EQ(word("a", 1.0f, 1.75f).duration(), 0.75f);
}

// A NaN probability makes a word unequal to itself, while +0 and -0 start times compare and hash
// equal.
TEST(TranscriptionSegmentTest, EqualityFollowsTheFieldValues) {
  auto nan = word("a", 0, 1);
  nan.probability = std::nanf("");
  EXPECT_NE(nan, nan);

  TranscriptionSegment positive{.start = 0.0f};
  TranscriptionSegment negative{.start = -0.0f};
  EXPECT_EQ(positive, negative);
  EXPECT_EQ(positive.hashValue(), negative.hashValue());

  // Precomposed and decomposed accents are the same text.
  TranscriptionSegment composed{.text = "caf\u00e9"};
  TranscriptionSegment decomposed{.text = "cafe\u0301"};
  // Both spellings normalize to the same text, so they compare and hash equal. Dropping the accent
  // gives a different value.
  EXPECT_EQ(composed, decomposed);
  EXPECT_EQ(std::hash<TranscriptionSegment>{}(composed),
            std::hash<TranscriptionSegment>{}(decomposed));
  EXPECT_EQ(word("caf\u00e9", 0, 1), word("cafe\u0301", 0, 1));
  EXPECT_NE(composed, (TranscriptionSegment{.text = "cafe"}));

  // The composed and decomposed segments collapse into one entry, so the set holds two.
  std::unordered_set<TranscriptionSegment> set{composed, decomposed, TranscriptionSegment{}};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace dazivizi
