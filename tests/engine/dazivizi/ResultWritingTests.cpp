/*
 * Checks the SRT, VTT and JSON result writers. Each writes a TranscriptionResult into one file
 * named from a base name in a given folder and returns either the file URL or an error. Outputs
 * are compared byte for byte with stored fixtures. The tests also pin down the time format, empty
 * results, refused base names, failures that must leave earlier files untouched, and percent
 * encoding of file URLs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/dazivizi/utilities/ResultWriting.h"
#include "platform/foundation/testing/TemporaryFolder.h"

namespace dazivizi {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary so that line endings compare exactly.
std::string readFile(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  std::stringstream contents;
  contents << stream.rdbuf();
  return contents.str();
}

fs::path fixture(const std::string& name) {
  return fs::path(QV_ENGINE_FIXTURES) / "result-writers" / name;
}

// Two words in the first segment, an empty word list in the second and none in the third.
std::shared_ptr<TranscriptionResult> interview() {
  TranscriptionSegment first{.id = 0,
                             .seek = 0,
                             .start = 0.0f,
                             .end = 1.0f,
                             .text = "Hello world.",
                             .tokens = {1, 2, 4},
                             .tokenLogProbs = {{{1, -0.25f}}, {{2, -0.5f}}, {{4, -1.0f}}}};
  first.words = std::vector<WordTiming>{{"Hello", {1}, 0.0f, 0.48f, 0.9f},
                                        {" world.", {2, 4}, 0.48f, 1.0f, 0.75f}};
  TranscriptionSegment second{.id = 1, .seek = 0, .start = 2.0f, .end = 2.3f, .text = " Again"};
  second.words = std::vector<WordTiming>{};
  // The third segment starts past one hour, so formats that add hours only when needed must show
  // them.
  TranscriptionSegment third{
      .id = 2, .seek = 0, .start = 3661.25f, .end = 3662.0f, .text = " Late"};
  TranscriptionTimings timings;
  timings.fullPipeline = 1.5;
  return std::make_shared<TranscriptionResult>(
      "Hello world. Again Late", std::vector{first, second, third}, "en", timings, std::nullopt);
}

TEST(ResultWritingTest, EachFormatMatchesItsFixtureAndAnswersTheFileURL) {
  const platform::testing::TemporaryFolder folder;
  const auto result = interview();
  struct Case {
    std::unique_ptr<ResultWriting> writer;
    const char* file;
  };
  Case cases[] = {{std::make_unique<WriteSRT>(folder.path().string()), "interview.srt"},
                  {std::make_unique<WriteVTT>(folder.path().string()), "interview.vtt"},
                  {std::make_unique<WriteJSON>(folder.path().string()), "interview.json"}};
  for (auto& [writer, file] : cases) {
    SCOPED_TRACE(file);
    const auto written = writer->write(*result, "interview");
    ASSERT_TRUE(written.has_value()) << written.error().description;
    EXPECT_EQ(*written, "file://" + (folder.path() / file).string());
    EXPECT_EQ(readFile(folder / file), readFile(fixture(file)));
  }
}

TEST(ResultWritingTest, AResultWithoutSegmentsGivesAnEmptySubRipFileAndABareHeader) {
  const platform::testing::TemporaryFolder folder;
  const TranscriptionResult empty("", {}, "en", {}, std::nullopt);
  ASSERT_TRUE(WriteSRT(folder.path().string()).write(empty, "none"));
  ASSERT_TRUE(WriteVTT(folder.path().string()).write(empty, "none"));
  EXPECT_EQ(readFile(folder / "none.srt"), "");
  // With no segments, SubRip writes nothing at all, while WebVTT still writes its header and a
  // blank line.
  EXPECT_EQ(readFile(folder / "none.vtt"), "WEBVTT\n\n");
}

TEST(ResultWritingTest, TimesAreTruncatedAndCarryHoursOnlyWhereTheFormatAsks) {
  const WriteSRT writer("/unused");
  struct Case {
    float seconds;
    const char* subRip;
    const char* webVtt;
  } cases[] = {
      {0.0f, "00:00:00,000", "00:00.000"},
      {2.3f, "00:00:02,299", "00:02.299"},
      {3599.9f, "00:59:59,899", "59:59.899"},
      {3661.25f, "01:01:01,250", "01:01:01.250"},
  };
  for (const auto& c : cases) {
    // Times are truncated, not rounded: 2.3f is stored just below 2.3, so it prints as 2.299, and
    // 3599.9f prints as 3599.899. With true the hours are always written; with false they appear
    // only from one hour on, as 3661.25 shows.
    EXPECT_EQ(writer.formatTime(c.seconds, true, ","), c.subRip) << c.seconds;
    EXPECT_EQ(writer.formatTime(c.seconds, false, "."), c.webVtt) << c.seconds;
  }
}

TEST(ResultWritingTest, BaseNamesThatCouldLeaveTheFolderAreRefusedAndWriteNothing) {
  const platform::testing::TemporaryFolder folder;
  fs::create_directory(folder / "inner");
  const auto result = interview();
  WriteSRT writer((folder / "inner").string());
  // a..b has no separator and no .. path component, yet it is refused too, because any occurrence
  // of .. in the name is rejected.
  for (const std::string name : {"../escape", "sub/name", "..", "a..b"}) {
    const auto written = writer.write(*result, name);
    ASSERT_FALSE(written.has_value()) << name;
    EXPECT_EQ(written.error().description,
              "The file name \"" + name + "\" must not contain a path separator or \"..\".");
  }
  EXPECT_TRUE(fs::is_empty(folder / "inner"));
  EXPECT_FALSE(fs::exists(folder / "escape.srt"));
}

TEST(ResultWritingTest, FailuresLeaveNoFileAndASecondWriteReplacesTheFirst) {
  const platform::testing::TemporaryFolder folder;
  const auto result = interview();

  // A folder that does not exist is not created.
  const auto missing = WriteVTT((folder / "missing").string()).write(*result, "x");
  EXPECT_FALSE(missing.has_value());
  EXPECT_FALSE(fs::exists(folder / "missing"));

  // A number JSON cannot hold fails the JSON writer and leaves the earlier file as it was.
  WriteJSON json(folder.path().string());
  ASSERT_TRUE(json.write(*result, "r"));
  const auto before = readFile(folder / "r.json");
  // A NaN end time cannot be written as a JSON number. The failed write must leave the earlier
  // r.json as it was and no other file behind, as the single directory entry shows.
  result->modifySegments([](auto& segments) { segments[0].end = std::nanf(""); });
  EXPECT_FALSE(json.write(*result, "r").has_value());
  EXPECT_EQ(readFile(folder / "r.json"), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

  // A second write replaces the file whole.
  WriteSRT srt(folder.path().string());
  ASSERT_TRUE(srt.write(*result, "twice"));
  result->setSegments({TranscriptionSegment{.start = 0, .end = 1, .text = "Only"}});
  // The SRT writer ignores the options map. The file holds only the new single segment, so nothing
  // of the first write survives.
  ASSERT_TRUE(srt.write(*result, "twice", ResultWriting::Options{{"ignored", 1}}));
  EXPECT_EQ(readFile(folder / "twice.srt"), "1\n00:00:00,000 --> 00:00:01,000\nOnly\n\n");
}

TEST(ResultWritingTest, TheFileURLPercentEncodesWhatAURLPathCannotHold) {
  // The space becomes %20, ü becomes its UTF-8 bytes %C3%BC and # becomes %23, while the slashes
  // between path parts stay.
  EXPECT_EQ(fileURLString("/tmp/my notes/ü#1.srt"), "file:///tmp/my%20notes/%C3%BC%231.srt");
}

}  // namespace
}  // namespace dazivizi
