/*
 * Pins the behaviour of the free helpers in FoundationExtensions. These cover decimal rounding,
 * batching, de-duplication with order kept, glob matching, trimming from the end, and finding a
 * natural text boundary by token count. It also checks that FileManager turns relative and tilde
 * paths into absolute ones, and that ProcessInfo reads sysctl-style names while refusing names
 * that would leave that tree.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/deriviz-core/FoundationExtensions.h"

using namespace deriviz;

TEST(FoundationExtensions, RoundsToDecimalPlacesHalvesAwayFromZero) {
  struct Case {
    float value;
    int places;
    float expected;
  };
  // Negative places round to tens and hundreds, so 1234.5678 at -2 gives 1200. The 2.5 and -2.5
  // cases give 3 and -3, which shows ties go away from zero, not to even.
  const Case cases[] = {
      {1.25f, 1, 1.3f},          {-1.25f, 1, -1.3f}, {1.005f, 2, 1.01f}, {123.456f, 0, 123},
      {1234.5678f, -2, 1200.0f}, {2.5f, 0, 3.0f},    {-2.5f, 0, -3.0f},
  };
  for (const auto& [value, places, expected] : cases) {
    EXPECT_FLOAT_EQ(rounded(value, places), expected) << value << " to " << places;
  }
}

TEST(FoundationExtensions, BatchesOrderedSetsAndGlobs) {
  const std::vector<int> ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The last batch holds the remainder, here {8, 9}. A batch size at or above the count gives one
  // batch, and a size of zero or below gives no batches.
  EXPECT_EQ(batched(ten, 4), (std::vector<std::vector<int>>{{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}}));
  EXPECT_EQ(batched(ten, 10), (std::vector<std::vector<int>>{ten}));
  EXPECT_EQ(batched(ten, 20), (std::vector<std::vector<int>>{ten}));
  EXPECT_TRUE(batched(std::vector<int>{}, 3).empty());
  EXPECT_TRUE(batched(ten, -1).empty());
  EXPECT_TRUE(batched(ten, 0).empty());

  // Each value stays in the place of its first occurrence, so "b" stays ahead of "a".
  EXPECT_EQ(orderedSet(std::vector<std::string>{"b", "a", "b", "c", "a"}),
            (std::vector<std::string>{"b", "a", "c"}));

  // The names include a slash and a leading dot, and "*" still matches both, so neither is special
  // to the matcher.
  const std::vector<std::string> names{"openai_whisper-base", "distil-whisper_distil-large-v3",
                                       "a/b", ".hidden"};
  EXPECT_EQ(matching(names, "*"), names);
  EXPECT_EQ(matching(names, "openai_*"), (std::vector<std::string>{"openai_whisper-base"}));
  EXPECT_EQ(matching(names, "[ab]/?"), (std::vector<std::string>{"a/b"}));
  // A malformed pattern such as an unclosed bracket matches nothing instead of throwing.
  EXPECT_TRUE(matching(names, "[").empty());
}

TEST(FoundationExtensions, TrimsCharactersFromTheEnd) {
  // The third argument caps how many characters go. With "a//" and 1, only one slash is removed,
  // and a cap of zero or below removes none.
  EXPECT_EQ(trimmingFromEnd("models/", "/", 1), "models");
  EXPECT_EQ(trimmingFromEnd("a//", "/", 1), "a/");
  EXPECT_EQ(trimmingFromEnd("a  ", " ", 5), "a");
  EXPECT_EQ(trimmingFromEnd("a  ", " ", 0), "a  ");
  EXPECT_EQ(trimmingFromEnd("a  ", " ", -1), "a  ");
}

TEST(FoundationExtensions, FindsTheLastNaturalBoundaryWithEnoughTokens) {
  // One token per word.
  const auto words = [](const std::string& text) {
    std::vector<int> tokens;
    bool inWord = false;
    for (const char character : text) {
      if (character != ' ' && !inWord) tokens.push_back(0);
      inWord = character != ' ';
    }
    return tokens;
  };
  EXPECT_EQ(lastNaturalBoundary("Hello there. How are", 2, words), "Hello there.");
  EXPECT_EQ(lastNaturalBoundary("Hi. Well, you know what", 2, words), "Hi. Well,");
  EXPECT_EQ(lastNaturalBoundary("Hi. Well, you know what", 4, words), "Hi. Well, you know");
  EXPECT_EQ(lastNaturalBoundary("a, b \u2013 c d", 3, words), "a, b \u2013");
  // The text has only five words, so no prefix reaches nine tokens. Likewise, a one-word text
  // yields nullopt even with a zero minimum.
  EXPECT_EQ(lastNaturalBoundary("Hi. Well, you know what", 9, words), std::nullopt);
  EXPECT_EQ(lastNaturalBoundary("nothing", 0, words), std::nullopt);
}

// Absolute paths pass through unchanged and relative ones are joined to the working directory.
// Tilde expansion is checked only when HOME is set and non-empty.
TEST(FoundationExtensions, ResolvesAbsolutePaths) {
  EXPECT_EQ(FileManager::resolveAbsolutePath("/tmp/x"), "/tmp/x");
  EXPECT_EQ(FileManager::resolveAbsolutePath("models"),
            (std::filesystem::current_path() / "models").string());
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    EXPECT_EQ(FileManager::resolveAbsolutePath("~/models"), std::string(home) + "/models");
    EXPECT_EQ(FileManager::resolveAbsolutePath("~"), std::string(home));
  }
}

// Unknown names and names holding ".." both give an empty string rather than an error.
TEST(FoundationExtensions, ReadsMachineFactsByName) {
  EXPECT_EQ(ProcessInfo::stringFromSysctl("kernel.ostype"), "Linux");
  EXPECT_EQ(ProcessInfo::stringFromSysctl("no.such.name"), "");
  EXPECT_EQ(ProcessInfo::stringFromSysctl("kernel/../../etc/passwd"), "");
  // A leading dot would make the path absolute and leave /proc/sys.
  EXPECT_EQ(ProcessInfo::stringFromSysctl(".proc.sys.kernel.ostype"), "");
  EXPECT_GE(std::stoi(ProcessInfo::threads()), 1);
  // hwModel returns the same object on every call, and its text has no embedded NUL left over from
  // the raw value.
  EXPECT_EQ(&ProcessInfo::hwModel(), &ProcessInfo::hwModel());
  EXPECT_EQ(ProcessInfo::hwModel().find('\0'), std::string::npos);
}
