#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/dazivizi/core/Dazivizi.h"
#include "engine/dazivizi/testing/ScriptedVariant.h"
#include "platform/ml/convert/CheckpointConverter.h"
#include "platform/ml/testing/TemporaryModelFolder.h"
#include "tests/tools/convert-model/GreedyDecoding.h"

// The speech model trained on spoken phrases (tools/train-speech-fixture), converted as a user's
// checkpoint would be and run by the engine on the WAV files of the voices it never heard.

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::ml::testing::TemporaryModelFolder;

const fs::path kFixture = QV_SPEECH_MODEL_FIXTURE;

json readJson(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return json::parse(text.str());
}

struct Utterance {
  fs::path wav;
  std::string text;
  // The training framework's greedy decode of the file's features, from the start-of-transcript
  // token to the end-of-text token, without and with timestamps.
  std::vector<std::int64_t> tokens;
  std::vector<std::int64_t> timestampTokens;
};

std::vector<Utterance> heldOutUtterances() {
  std::vector<Utterance> utterances;
  const json document = readJson(kFixture / "heldout.json");
  for (const auto& entry : document.at("utterances")) {
    utterances.push_back({kFixture / "heldout" / entry.at("file").get<std::string>(),
                          entry.at("text").get<std::string>(),
                          entry.at("tokens").get<std::vector<std::int64_t>>(),
                          entry.at("timestampTokens").get<std::vector<std::int64_t>>()});
  }
  return utterances;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

dazivizi::DecodingOptions greedy(bool withoutTimestamps) {
  auto arguments = quorvane::testing::greedyEnglishArguments();
  arguments.withoutTimestamps = withoutTimestamps;
  return dazivizi::DecodingOptions(arguments);
}

// What the application asks for when the user has chosen English, with an optional prompt.
dazivizi::DecodingOptions dictation(std::optional<std::vector<std::int64_t>> prompt = {}) {
  dazivizi::DecodingOptions::Arguments arguments;
  arguments.language = "en";
  arguments.promptTokens = std::move(prompt);
  return dazivizi::DecodingOptions(arguments);
}

class TrainedSpeechModel : public ::testing::Test {
 protected:
  // One conversion and one engine for the suite: the held-out files are many.
  static void SetUpTestSuite() {
    folder_ = new TemporaryModelFolder();
    const auto variant = folder_->path() / "openai_whisper-tiny";
    platform::ml::convertCheckpoint(kFixture / "checkpoint", variant);
    dazivizi::DaziviziConfig config;
    config.modelFolder = variant.string();
    config.tokenizerFolder = folder_->path() / "tokenizers";
    config.download = false;
    config.verbose = false;
    engine_ = dazivizi::Dazivizi::create(config);
  }

  static void TearDownTestSuite() {
    engine_.reset();
    delete folder_;
    folder_ = nullptr;
  }

  static dazivizi::Dazivizi& engine() { return *engine_; }

  static std::shared_ptr<dazivizi::TranscriptionResult> transcribe(
      const fs::path& wav, const dazivizi::DecodingOptions& options) {
    const auto results = engine().transcribe(wav, options);
    if (results.size() != 1) throw std::runtime_error(wav.string() + ": not one result");
    return results.front();
  }

  // Every token the result's segments hold, in order.
  static std::vector<std::int64_t> tokensOf(const dazivizi::TranscriptionResult& result) {
    std::vector<std::int64_t> tokens;
    for (const auto& segment : result.segments()) {
      tokens.insert(tokens.end(), segment.tokens.begin(), segment.tokens.end());
    }
    return tokens;
  }

 private:
  static inline TemporaryModelFolder* folder_ = nullptr;
  static inline std::shared_ptr<dazivizi::Dazivizi> engine_;
};

}  // namespace

// The checkpoint's tokenizer is the repository's full-vocabulary fixture tokenizer with its
// merges learned from the phrases the model was trained on.
TEST(TrainedSpeechModelFixture, TokenizerIsTheFixtureTokenizerOfThePhrases) {
  const json heldOut = readJson(kFixture / "heldout.json");
  std::vector<std::string> corpus;
  for (const auto& phrase : heldOut.at("phrases"))
    corpus.push_back(" " + phrase.get<std::string>());
  const auto doubled = corpus;
  corpus.insert(corpus.end(), doubled.begin(), doubled.end());
  EXPECT_EQ(readJson(kFixture / "checkpoint" / "tokenizer.json"),
            json::parse(dazivizi::testing::fullVocabularyTokenizerJson(
                corpus, heldOut.at("mergeCount").get<int>())));
}

TEST_F(TrainedSpeechModel, GreedyTokensAreTheTrainingFrameworksDecodeOfEveryHeldOutFile) {
  const auto utterances = heldOutUtterances();
  ASSERT_EQ(utterances.size(), 36u);
  for (const auto& utterance : utterances) {
    SCOPED_TRACE(utterance.wav.filename().string());
    const auto plain = transcribe(utterance.wav, greedy(true));
    ASSERT_EQ(plain->segments().size(), 1u);
    EXPECT_EQ(plain->segments().front().tokens, utterance.tokens);
    EXPECT_EQ(tokensOf(*transcribe(utterance.wav, greedy(false))), utterance.timestampTokens);
  }
}

// Every held-out file is counted, decoded as a dictation is: at least nine in ten come out as
// their phrase exactly, and a dictionary prompt changes none of the texts.
TEST_F(TrainedSpeechModel, HeldOutVoicesAreTranscribedExactlyWithAndWithoutADictionaryPrompt) {
  const auto tokenizer = engine().tokenizer();
  ASSERT_NE(tokenizer, nullptr);
  const auto prompt = tokenizer->encode("Quorvane, Kubernetes, Siobhan");
  const auto utterances = heldOutUtterances();
  std::size_t exact = 0;
  std::string misses;
  for (const auto& utterance : utterances) {
    SCOPED_TRACE(utterance.wav.filename().string());
    const std::string text = trimmed(transcribe(utterance.wav, dictation())->text());
    if (text == utterance.text) {
      ++exact;
    } else {
      misses += fmt::format("\n  {}: \"{}\" for \"{}\"", utterance.wav.filename().string(), text,
                            utterance.text);
    }
    EXPECT_EQ(trimmed(transcribe(utterance.wav, dictation(prompt))->text()), text);
  }
  EXPECT_GE(exact * 10, utterances.size() * 9)
      << exact << " of " << utterances.size() << " exactly right; misses:" << misses;
}
