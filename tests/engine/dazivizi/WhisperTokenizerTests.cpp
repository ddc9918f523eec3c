/*
 * Exercises WhisperTokenizerWrapper over two fixture vocabularies: a small one whose ids come from
 * the small namespace, and a whisper-sized one. The wrapper finds its special tokens and language
 * tokens by looking up their texts, and falls back to default ids when a special text is absent.
 * It decodes and encodes through the wrapped tokenizer, splits a token list into words, and names
 * a language from the script of a text. Each test builds its own tokenizer, so no state is shared
 * between tests.
 */
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include "engine/dazivizi/testing/FixtureTokenizer.h"

namespace dazivizi {
namespace {

using namespace dazivizi::testing;
using ::testing::ElementsAre;

TEST(WhisperTokenizerWrapperTest, FindsSpecialTokensAndLanguagesOfTheVocabulary) {
  const auto tokenizer = smallTokenizer();
  // specialTokenBegin equals endToken here, so the special range starts at the end-of-text id of
  // the small vocabulary.
  const SpecialTokens expected{.endToken = small::endOfText,
                               .englishToken = small::english,
                               .noSpeechToken = small::noSpeech,
                               .noTimestampsToken = small::noTimestamps,
                               .specialTokenBegin = small::endOfText,
                               .startOfPreviousToken = small::startOfPrevious,
                               .startOfTranscriptToken = small::startOfTranscript,
                               .timeTokenBegin = small::timeBegin,
                               .transcribeToken = small::transcribe,
                               .translateToken = small::translate,
                               .whitespaceToken = small::space};
  EXPECT_EQ(tokenizer->specialTokens(), expected);
  EXPECT_THAT(tokenizer->allLanguageTokens(),
              ElementsAre(small::english, small::spanish, small::chinese, small::french));
  // Decoding keeps a special token as its text and keeps the leading space of the word token.
  EXPECT_EQ(tokenizer->decode({small::startOfTranscript, small::hello}),
            "<|startoftranscript|> hello");
  EXPECT_EQ(tokenizer->encode(" hello world"),
            (std::vector<std::int64_t>{small::hello, small::world}));
  EXPECT_EQ(tokenizer->convertIdToToken(small::english), "<|en|>");
  // An unknown token text gives nullopt rather than an id.
  EXPECT_EQ(tokenizer->convertTokenToId("<|xx|>"), std::nullopt);

  const auto full = whisperSizedTokenizer();
  // The positional values follow the same field order as the designated list above.
  EXPECT_EQ(full->specialTokens(), (SpecialTokens{50257, 50259, 50362, 50363, 50257, 50361, 50258,
                                                  50364, 50359, 50358, 220}));
  // Only the count and one member are checked for the full vocabulary.
  EXPECT_EQ(full->allLanguageTokens().size(), 99u);
  EXPECT_TRUE(full->allLanguageTokens().contains(50259));
}

TEST(WhisperTokenizerWrapperTest, MissingSpecialTextsTakeTheirDefaultIds) {
  // Replacing the texts removes the no-speech text and every language text from the vocabulary
  // without shifting any id.
  auto texts = small::vocabulary();
  texts[small::noSpeech] = "<|gone|>";
  for (auto code : {small::english, small::spanish, small::chinese, small::french}) {
    // Each language text becomes a new text built from its own id, so no language text the wrapper
    // searches for is left.
    texts[static_cast<std::size_t>(code)] = "<|lang" + std::to_string(code) + "|>";
  }
  const WhisperTokenizerWrapper tokenizer(std::make_shared<FixtureTokenizer>(texts));
  // Missing special texts fall back to fixed default ids, while texts still present keep their own
  // ids, as endToken shows.
  EXPECT_EQ(tokenizer.specialTokens().noSpeechToken, 50362);
  EXPECT_EQ(tokenizer.specialTokens().englishToken, 50259);
  EXPECT_EQ(tokenizer.specialTokens().endToken, small::endOfText);
  // Languages have no default ids, so with no language texts the list is empty.
  EXPECT_TRUE(tokenizer.allLanguageTokens().empty());
}

TEST(WhisperTokenizerWrapperTest, SplitsTokensIntoWords) {
  using namespace small;
  const auto tokenizer = smallTokenizer();
  struct Case {
    const char* name;
    std::vector<std::int64_t> tokens;
    std::vector<std::string> words;
    std::vector<std::vector<std::int64_t>> wordTokens;
  };
  // Each case gives the input tokens, the expected word texts and the token group behind each
  // word. The groups always cover the input in order with nothing left out.
  const Case cases[] = {
      {"empty", {}, {}, {}},
      {"only special tokens",
       {startOfTranscript, english, transcribe},
       {"<|startoftranscript|>", "<|en|>", "<|transcribe|>"},
       {{startOfTranscript}, {english}, {transcribe}}},
      {"lone punctuation starts a word",
       {hello, comma, world, period},
       {" hello", ",", " world", "."},
       {{hello}, {comma}, {world}, {period}}},
      {"an ellipsis joins the word before it",
       {hello, ellipsis},
       {" hello..."},
       {{hello, ellipsis}}},
      {"letters without a space join",
       {Hello, letterA, letterA + 1},
       {" Helloab"},
       {{Hello, letterA, letterA + 1}}},
      {"a character over two tokens, Chinese cut at characters",
       {niFirstBytes, niLastByte, hao},
       {"\xE4\xBD\xA0", "\xE5\xA5\xBD"},
       {{niFirstBytes, niLastByte}, {hao}}},
      // The whole list decodes the unfinished character to U+FFFD as well, so it stands.
      {"an unfinished character at the end keeps its replacement",
       {hao, niFirstBytes},
       {"\xE5\xA5\xBD", "\xEF\xBF\xBD"},
       {{hao}, {niFirstBytes}}},
      {"a real replacement character ends its piece",
       {hello, invalidByte, world},
       {" hello\xEF\xBF\xBD", " world"},
       {{hello, invalidByte}, {world}}},
  };
  // Words and token groups are compared separately, so a case can fail on text alone or on
  // grouping alone; the case name tags each failure.
  for (const auto& c : cases) {
    const auto split = tokenizer->splitToWordTokens(c.tokens);
    EXPECT_EQ(split.words, c.words) << c.name;
    EXPECT_EQ(split.wordTokens, c.wordTokens) << c.name;
  }
}

TEST(WhisperTokenizerWrapperTest, DominantLanguageComesFromTheScript) {
  // The language follows the script of the characters, so mixed kanji and kana yields ja rather
  // than zh.
  EXPECT_EQ(WhisperTokenizerWrapper::dominantLanguage("你好世界"), "zh");
  EXPECT_EQ(WhisperTokenizerWrapper::dominantLanguage("日本語のテキスト"), "ja");
  EXPECT_EQ(WhisperTokenizerWrapper::dominantLanguage("สวัสดี"), "th");
  // Latin letters or punctuation alone give nullopt rather than a guess.
  EXPECT_EQ(WhisperTokenizerWrapper::dominantLanguage(" hello world"), std::nullopt);
  EXPECT_EQ(WhisperTokenizerWrapper::dominantLanguage("..."), std::nullopt);
}

}  // namespace
}  // namespace dazivizi
