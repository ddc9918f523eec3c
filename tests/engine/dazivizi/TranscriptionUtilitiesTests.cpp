/*
 * Checks the transcription utilities: formatting segments as text lines, shifting a segment and
 * its words by an offset, merging several results, and comparing word lists after normalizing each
 * word. The last test checks that the namespace-level free functions give the same answers as the
 * class.
 */
#include <gtest/gtest.h>

#include "engine/dazivizi/utilities/TranscriptionUtilities.h"

namespace dazivizi {
namespace {

TranscriptionSegment segment(float start, float end, std::string text) {
  TranscriptionSegment made;
  made.start = start;
  made.end = end;
  made.text = std::move(text);
  return made;
}

// Each word lasts one second from its start and has no tokens and probability 0.9.
WordTiming word(std::string text, float start = 0) {
  return WordTiming{std::move(text), {}, start, start + 1, 0.9f};
}

// Each result holds the given number of identical segments, all with id 0. Every result uses
// language "de", three decoding loops and a seek time of 1.0.
std::shared_ptr<TranscriptionResult> result(std::string text, int segments, double start,
                                            double full) {
  TranscriptionTimings timings;
  timings.pipelineStart = start;
  timings.fullPipeline = full;
  timings.totalDecodingLoops = 3;
  std::vector<TranscriptionSegment> list(static_cast<std::size_t>(segments), segment(0, 1, "x"));
  return std::make_shared<TranscriptionResult>(std::move(text), list, "de", timings, 1.0f);
}

TEST(TranscriptionUtilitiesTest, FormatsSegments) {
  // With timestamps, each line is the start and end in brackets at two decimals, a space, then the
  // text with its own leading space. With false, only the text remains.
  EXPECT_TRUE(TranscriptionUtilities::formatSegments({}).empty());
  const std::vector<TranscriptionSegment> segments = {segment(1.5f, 3.25f, " Hello")};
  EXPECT_EQ(TranscriptionUtilities::formatSegments(segments),
            (std::vector<std::string>{"[1.50 --> 3.25]  Hello"}));
  EXPECT_EQ(TranscriptionUtilities::formatSegments(segments, false),
            (std::vector<std::string>{" Hello"}));
}

TEST(TranscriptionUtilitiesTest, ShiftsSegmentsAndTheirWords) {
  auto original = segment(0.5f, 2.0f, "a");
  original.words = std::vector<WordTiming>{word("a", 0.5f)};
  // A 30 s offset gives seek 480000, which is 16000 per second. It also moves start, end and each
  // word's start by 30.
  const auto shifted = TranscriptionUtilities::updateSegmentTimings(original, 30.0f);
  EXPECT_EQ(shifted.seek, 480000);
  EXPECT_EQ(shifted.start, 30.5f);
  EXPECT_EQ(shifted.end, 32.0f);
  EXPECT_EQ((*shifted.words)[0].start, 30.5f);
  EXPECT_FALSE(TranscriptionUtilities::updateSegmentTimings(segment(0, 1, ""), 1).words);
  // 0.00006 × 16000 is 0.96, yet seek is 0, so the fraction is dropped rather than rounded up.
  EXPECT_EQ(TranscriptionUtilities::updateSegmentTimings(original, 0.00006f).seek, 0);
}

TEST(TranscriptionUtilitiesTest, MergesResults) {
  const auto merged = TranscriptionUtilities::mergeTranscriptionResults(
      {result("A", 2, 100, 10), result("B", 2, 105, 10)}, std::nullopt);
  // Texts are joined with one space. The merged ids come out 0, 1, 1, 2, with the second result's
  // numbering starting at the first result's last id.
  EXPECT_EQ(merged->text(), "A B");
  std::vector<std::int64_t> ids;
  for (const auto& s : merged->segments()) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{0, 1, 1, 2}));
  EXPECT_EQ(merged->language(), "de");
  // pipelineStart takes the earliest start, and decoding loops add up to 6. fullPipeline counts
  // overlapping time once: 100–110 with 105–115 gives 15, and 100–110 with 130–140 gives 20. The
  // inputs' seek times are dropped.
  EXPECT_EQ(merged->timings().pipelineStart, 100);
  EXPECT_EQ(merged->timings().fullPipeline, 15);
  EXPECT_EQ(merged->timings().totalDecodingLoops, 6);
  EXPECT_FALSE(merged->seekTime());
  EXPECT_EQ(TranscriptionUtilities::mergeTranscriptionResults(
                {result("A", 1, 100, 10), result("B", 1, 130, 10)}, std::nullopt)
                ->timings()
                .fullPipeline,
            20);

  // A null result still takes a slot in the join with empty text, so {null, "A"} gives " A" and
  // two nulls give " ".
  EXPECT_EQ(TranscriptionUtilities::mergeTranscriptionResults({nullptr, result("A", 0, 0, 0)},
                                                              std::nullopt)
                ->text(),
            " A");
  // When words are given, the merged text is their concatenation and the results' own texts are
  // ignored.
  EXPECT_EQ(
      TranscriptionUtilities::mergeTranscriptionResults(
          {result("ignored", 0, 0, 0)}, std::vector<WordTiming>{word(" Hello"), word(" world")})
          ->text(),
      " Hello world");
  // Merging nothing gives language "en" and zero for pipelineStart and inputAudioSeconds, unlike a
  // default timings record.
  const auto empty = TranscriptionUtilities::mergeTranscriptionResults({}, std::nullopt);
  EXPECT_EQ(empty->text(), "");
  EXPECT_EQ(empty->language(), "en");
  EXPECT_EQ(empty->timings().pipelineStart, 0);
  EXPECT_EQ(empty->timings().inputAudioSeconds, 0);
  EXPECT_EQ(
      TranscriptionUtilities::mergeTranscriptionResults({nullptr, nullptr}, std::nullopt)->text(),
      " ");
}

// "Hello," matches "hello" and "well-known" matches "well known" after normalization. The prefix
// returns the second list's words, as start 5 shows. The suffix is what the second list holds
// after that prefix.
TEST(TranscriptionUtilitiesTest, ComparesWordListsByNormalizedWords) {
  const std::vector<WordTiming> first = {word("Hello,"), word("well-known"), word("there")};
  const std::vector<WordTiming> second = {word("hello", 5), word("well known", 6),
                                          word("again", 7)};
  const auto prefix = TranscriptionUtilities::findLongestCommonPrefix(first, second);
  ASSERT_EQ(prefix.size(), 2u);
  EXPECT_EQ(prefix[0].start, 5);
  const auto suffix = TranscriptionUtilities::findLongestDifferentSuffix(first, second);
  ASSERT_EQ(suffix.size(), 1u);
  EXPECT_EQ(suffix[0].word, "again");
  const std::vector<WordTiming> shorter(second.begin(), second.begin() + 2);
  EXPECT_EQ(TranscriptionUtilities::findLongestCommonPrefix(first, shorter).size(), 2u);
  // When the common prefix uses up the whole second list, no different suffix remains.
  EXPECT_TRUE(TranscriptionUtilities::findLongestDifferentSuffix(first, shorter).empty());
}

TEST(TranscriptionUtilitiesTest, TheFreeFunctionsAnswerAsTheUtilitiesDo) {
  const std::vector<TranscriptionSegment> segments = {segment(1.5f, 3.25f, " Hello")};
  EXPECT_EQ(dazivizi::formatSegments(segments),
            (std::vector<std::string>{"[1.50 --> 3.25]  Hello"}));
  EXPECT_EQ(dazivizi::formatSegments(segments, false), (std::vector<std::string>{" Hello"}));
  EXPECT_EQ(dazivizi::updateSegmentTimings(segment(0.5f, 2.0f, "a"), 30.0f).seek, 480000);
  EXPECT_EQ(
      dazivizi::mergeTranscriptionResults({nullptr, result("A", 0, 0, 0)}, std::nullopt)->text(),
      " A");
  const std::vector<WordTiming> first = {word("Hello,"), word("there")};
  const std::vector<WordTiming> second = {word("hello"), word("again")};
  EXPECT_EQ(dazivizi::findLongestCommonPrefix(first, second).size(), 1u);
  const auto suffix = dazivizi::findLongestDifferentSuffix(first, second);
  ASSERT_EQ(suffix.size(), 1u);
  EXPECT_EQ(suffix[0].word, "again");
}

}  // namespace
}  // namespace dazivizi
