#include "modules/output/linux/AtspiTextCounting.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace {

TEST(AtspiTextCounting, QtCountsUtf16UnitsGtkBytesAndAnyOtherToolkitCharacters) {
  EXPECT_EQ(textCountingOf("Qt"), TextCounting::utf16Units);
  EXPECT_EQ(textCountingOf("gtk"), TextCounting::utf8Bytes);
  for (const char* other : {"QT", "GTK", "GAIL", "Gecko", "", "Qtile", "gtk4"}) {
    EXPECT_EQ(textCountingOf(other), TextCounting::characters) << other;
  }
  EXPECT_EQ(textCountingOf(std::nullopt), TextCounting::characters);
}

TEST(AtspiTextCounting, ATextIsAsLongAsItsToolkitCountsIt) {
  struct Case {
    std::string text;
    std::int32_t characters;
    std::int32_t utf16Units;
    std::int32_t utf8Bytes;
  };
  const Case cases[] = {
      {"", 0, 0, 0},
      {"hello", 5, 5, 5},
      {"wörld 😀!", 8, 9, 12},             // a two-byte letter, an emoji beyond the BMP
      {"日本語", 3, 3, 9},                // three-byte characters, all in the BMP
      {"e\xCC\x81", 2, 2, 3},             // a combining accent counts on its own
      {"𝄞𝄞", 2, 4, 8},                    // only characters beyond the BMP
      {"👩‍💻", 3, 5, 11},          // a joined emoji: two pictographs and a joiner
      {std::string("a\0b", 3), 3, 3, 3},  // a NUL is a character like any other
      {"a\377b", 3, 3, 3},                // a stray byte is one replacement character
      {"\xF0\x9F\x98", 1, 1, 3},          // so is a cut-off sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textLength(c.text, TextCounting::characters), c.characters) << c.text;
    EXPECT_EQ(textLength(c.text, TextCounting::utf16Units), c.utf16Units) << c.text;
    EXPECT_EQ(textLength(c.text, TextCounting::utf8Bytes), c.utf8Bytes) << c.text;
  }
}

}  // namespace
}  // namespace quorvane
