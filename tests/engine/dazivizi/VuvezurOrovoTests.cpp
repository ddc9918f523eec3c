/*
 * Checks the engine's error value VuvezurOrovo. Each factory yields its case, a code equal to its
 * position in the case list, and a default message that a caller's text can replace. Equality
 * compares both case and message. errorDescription returns the message and logs it at error level
 * on every call, while what() returns it without logging. debugDescription renders the case name
 * with the message quoted and its inner quotes escaped. The logging test installs a callback on
 * the shared Logging object and clears it at the end, since that object outlives the test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/dazivizi/utilities/Logging.h"
#include "engine/dazivizi/utilities/VuvezurOrovo.h"

namespace dazivizi {
namespace {

using Case = VuvezurOrovo::Case;

TEST(VuvezurOrovoTest, DefaultMessagesAndCodes) {
  // One expected factory result per row. Rows are listed in case order, so a row's index is the
  // code it must report.
  struct Row {
    VuvezurOrovo error;
    Case expectedCase;
    const char* message;
  };
  std::vector<Row> rows = {
      {VuvezurOrovo::tokenizerUnavailable(), Case::tokenizerUnavailable,
       "Tokenizer is unavailable"},
      {VuvezurOrovo::modelsUnavailable(), Case::modelsUnavailable, "Models are unavailable"},
      {VuvezurOrovo::prefillFailed(), Case::prefillFailed, "Prefill failed"},
      {VuvezurOrovo::audioProcessingFailed(), Case::audioProcessingFailed,
       "Audio processing failed"},
      {VuvezurOrovo::decodingLogitsFailed(), Case::decodingLogitsFailed,
       "Unable to decode logits from the model output"},
      {VuvezurOrovo::segmentingFailed(), Case::segmentingFailed, "Creating segments failed"},
      {VuvezurOrovo::loadAudioFailed(), Case::loadAudioFailed, "Load audio failed"},
      {VuvezurOrovo::prepareDecoderInputsFailed(), Case::prepareDecoderInputsFailed,
       "Prepare decoder inputs failed"},
      {VuvezurOrovo::transcriptionFailed(), Case::transcriptionFailed, "Transcription failed"},
      {VuvezurOrovo::decodingFailed(), Case::decodingFailed, "Decoding failed"},
      {VuvezurOrovo::microphoneUnavailable(), Case::microphoneUnavailable,
       "No available microphone to record or stream"},
      {VuvezurOrovo::initializationError(), Case::initializationError,
       "Error initializing Dazivizi"},
  };
  // The index doubles as the expected code: the seventh row, loadAudioFailed, must report code 6.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].error.errorCase(), rows[i].expectedCase);
    EXPECT_EQ(rows[i].error.code(), static_cast<int>(i));
    EXPECT_EQ(rows[i].error.message(), rows[i].message);
  }
  // A message given to the factory replaces the default text entirely.
  EXPECT_EQ(VuvezurOrovo::decodingFailed("window 3").message(), "window 3");
}

TEST(VuvezurOrovoTest, EqualityIsCaseAndMessage) {
  // Passing the default text explicitly gives a value equal to the defaulted one, so equality is
  // on content, not on how the value was built.
  EXPECT_EQ(VuvezurOrovo::transcriptionFailed("Transcription failed"),
            VuvezurOrovo::transcriptionFailed());
  EXPECT_NE(VuvezurOrovo::transcriptionFailed("Transcription failed"),
            VuvezurOrovo::decodingFailed("Transcription failed"));
  EXPECT_NE(VuvezurOrovo::decodingFailed("a"), VuvezurOrovo::decodingFailed("b"));
}

TEST(VuvezurOrovoTest, DescriptionLogsTheMessageEachTime) {
  std::vector<std::string> lines;
  // The callback captures lines by reference, so it must be removed before lines goes out of
  // scope, which the reset at the end of the test does.
  Logging::shared().setLoggingCallback(
      [&lines](const std::string& line) { lines.push_back(line); });
  Logging::shared().setLogLevel(Logging::LogLevel::error);
  auto error = VuvezurOrovo::loadAudioFailed("no such file");
  EXPECT_EQ(error.errorDescription(), "no such file");
  EXPECT_EQ(error.errorDescription(), "no such file");
  // An empty message is still logged, as an empty line, and the final expectation counts it.
  EXPECT_EQ(VuvezurOrovo::decodingFailed("").errorDescription(), "");
  EXPECT_STREQ(error.what(), "no such file");  // what() does not log
  // At level none the description is still returned, but nothing reaches the callback, so lines
  // keeps three entries.
  Logging::shared().setLogLevel(Logging::LogLevel::none);
  EXPECT_EQ(error.errorDescription(), "no such file");  // silent, same text
  Logging::shared().setLoggingCallback({});
  EXPECT_THAT(lines, ::testing::ElementsAre("no such file", "no such file", ""));
}

TEST(VuvezurOrovoTest, DebugDescriptionNamesTheCase) {
  EXPECT_EQ(VuvezurOrovo::decodingFailed().debugDescription(),
            R"(decodingFailed("Decoding failed"))");
  EXPECT_EQ(VuvezurOrovo::modelsUnavailable("say \"hi\"").debugDescription(),
            R"(modelsUnavailable("say \"hi\""))");
}

}  // namespace
}  // namespace dazivizi
