/*
 * Pins the engine's constant tables: the language-name map against its code set, the prepend and
 * append punctuation strings, and a few fixed sizes and names. Punctuation is measured both in
 * code points and in bytes. The local helper counts code points with ICU's U8_NEXT, so multibyte
 * marks show up as a gap between the two counts.
 */
#include <gtest/gtest.h>

#include <unicode/utf8.h>

#include "engine/dazivizi/core/Constants.h"

namespace dazivizi {
namespace {

std::size_t codePoints(std::string_view text) {
  std::size_t count = 0;
  // U8_NEXT advances i past one whole UTF-8 sequence, or past one byte of an ill-formed one, so
  // each pass counts exactly one code point.
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(text.size());) {
    UChar32 c;
    U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
    ++count;
  }
  return count;
}

TEST(ConstantsTest, LanguageTable) {
  const auto& languages = Constants::languages();
  const auto& codes = Constants::languageCodes();
  // There are more names than codes because several names share a code; haitian and haitian creole
  // both map to "ht".
  EXPECT_EQ(languages.size(), 112u);
  EXPECT_EQ(codes.size(), 100u);
  // Every code reached through a name must also be in the code set; the name is printed when one
  // is not.
  for (const auto& [name, code] : languages) EXPECT_TRUE(codes.contains(code)) << name;
  EXPECT_EQ(languages.at("english"), "en");
  EXPECT_EQ(languages.at("haitian creole"), "ht");
  EXPECT_EQ(languages.at("haitian"), "ht");
  EXPECT_EQ(languages.at("moldavian"), "ro");
  EXPECT_EQ(languages.at("moldovan"), "ro");
  EXPECT_EQ(languages.at("javanese"), "jw");
  EXPECT_EQ(languages.at("hawaiian"), "haw");
  EXPECT_EQ(languages.at("cantonese"), "yue");
  EXPECT_EQ(languages.at("mandarin"), "zh");
}

TEST(ConstantsTest, PunctuationSetsAndSizes) {
  // 9 code points in 13 bytes means the prepend set holds multibyte marks, 4 extra bytes in all.
  EXPECT_EQ(codePoints(Constants::defaultPrependPunctuations), 9u);
  EXPECT_EQ(Constants::defaultPrependPunctuations.size(), 13u);
  // 17 code points in 31 bytes: the append set has 14 bytes more than its mark count.
  EXPECT_EQ(codePoints(Constants::defaultAppendPunctuations), 17u);
  EXPECT_EQ(Constants::defaultAppendPunctuations.size(), 31u);
  // The double and the single quote belong to both sets.
  for (char shared : {'"', '\''}) {
    EXPECT_NE(Constants::defaultPrependPunctuations.find(shared), std::string_view::npos);
    EXPECT_NE(Constants::defaultAppendPunctuations.find(shared), std::string_view::npos);
  }
  EXPECT_EQ(Constants::maxTokenContext, 224);
  EXPECT_EQ(Constants::defaultWindowSamples, 480000);
  EXPECT_EQ(Constants::defaultAudioReadFrameSize, 1323000u);
  EXPECT_EQ(Constants::defaultLanguageCode, "en");
  EXPECT_EQ(Constants::specialTokenCharacters, "<|>");
  EXPECT_EQ(Constants::Logging::subsystem, "com.deriviz.dazivizi");
  EXPECT_EQ(Constants::defaultRemoteConfigName, "config.json");
}

}  // namespace
}  // namespace dazivizi
