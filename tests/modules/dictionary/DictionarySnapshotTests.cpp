#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "modules/dictionary/DictionaryStore.h"
#include "modules/dictionary/testing/RuleByRuleRewrite.h"

namespace quorvane {
namespace {

using Item = DictionaryStore::Item;

std::vector<Item> sampleItems() {
  return DictionaryStore::validated({
      {.preferred = "NYC", .aliases = {"new york"}},
      {.preferred = "Yorke", .aliases = {"york"}},
      {.preferred = "Quorvane", .aliases = {"cor vane", "core vein"}},
      {.preferred = "Zo\u00EB", .aliases = {"zoe"}},
      {.preferred = "Caf\u00E9 M\u00FCller", .aliases = {"cafe muller"}},
      {.preferred = "new york times", .aliases = {"nyt"}},
      {.preferred = "A-A", .aliases = {"a a"}},
      {.preferred = "[first]", .aliases = {"ab cd"}},
      {.preferred = "[second]", .aliases = {"cd ef"}},
      {.preferred = "Disabled", .aliases = {"dis"}, .isEnabled = false},
      {.preferred = "Kubernetes"},
  });
}

struct RewriteCase {
  std::string text;
  std::string expected;
};

TEST(DictionarySnapshot, RewritesWholeWordsLongestAliasFirst) {
  DictionaryStore::Snapshot snapshot(sampleItems());
  const std::vector<RewriteCase> cases = {
      {"", ""},
      // The multi-word alias beside the shorter one, with a word that merely starts like it.
      {"I moved from New York to york, not Yorkshire.",
       "I moved from NYC to Yorke, not Yorkshire."},
      {"NEW YORK", "NYC"},
      {"new york york new yorker", "NYC Yorke new yorker"},
      {"newyork", "newyork"},
      {"york;york,york", "Yorke;Yorke,Yorke"},
      // Unicode word rules keep letters joined by a full stop together, as in "e.g".
      {"york.york", "york.york"},
      // Every occurrence, case and accents folded, the text between hits untouched.
      {"Ask cor vane and  CORE VEIN twice: c\u00D3r v\u00E2ne!",
       "Ask Quorvane and  Quorvane twice: Quorvane!"},
      {"zo\u00E9 said ZOE and zoe\u0301", "Zo\u00EB said Zo\u00EB and Zo\u00EB"},
      {"CAF\u00C9 MULLER opens", "Caf\u00E9 M\u00FCller opens"},
      // Aliases inside longer words stay.
      {"zoetrope and cafes", "zoetrope and cafes"},
      // A replacement is never matched again.
      {"read nyt", "read new york times"},
      // Overlapping hits of one alias: only the first.
      {"a a a", "A-A a"},
      // Equal key lengths: the key that sorts first claims the shared word.
      {"ab cd ef", "[first] ef"},
      {"dis is disabled", "dis is disabled"},
      {"Kubernetes", "Kubernetes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(snapshot.apply(c.text), c.expected) << c.text;
    EXPECT_EQ(testing::rewriteRuleByRule(snapshot.items(), c.text), c.expected) << c.text;
  }
}

TEST(DictionarySnapshot, WithoutRulesTheTextIsUnchanged) {
  DictionaryStore::Snapshot empty;
  EXPECT_EQ(empty.apply("new york"), "new york");
  DictionaryStore::Snapshot noAliases(DictionaryStore::validated({{.preferred = "Quorvane"}}));
  EXPECT_EQ(noAliases.apply("quorvane  \u00E9"), "quorvane  \u00E9");
  EXPECT_EQ(noAliases.items().size(), 1u);
}

struct PromptCase {
  std::string name;
  std::vector<std::string> spellings;
  std::int64_t budget;
  std::string expected;
};

TEST(DictionarySnapshot, PromptStaysWithinItsByteBudget) {
  const std::vector<PromptCase> cases = {
      {"one byte short of the second entry", {"alpha", "beta"}, 10, "alpha"},
      {"exactly the budget", {"alpha", "beta"}, 11, "alpha, beta"},
      {"a later, shorter spelling still fits", {"alpha", "verylongword", "be"}, 9, "alpha, be"},
      {"an accent costs its bytes", {"caf\u00E9"}, 4, ""},
      {"an accent fits its bytes", {"caf\u00E9"}, 5, "caf\u00E9"},
      {"zero budget", {"a"}, 0, ""},
      {"negative budget", {"a"}, -1, ""},
      {"repeated spellings both count", {"x", "x"}, 512, "x, x"},
  };
  for (const auto& c : cases) {
    std::vector<Item> items;
    for (const auto& spelling : c.spellings) items.push_back({.preferred = spelling});
    EXPECT_EQ(DictionaryStore::Snapshot(items).prompt(c.budget), c.expected) << c.name;
  }
}

TEST(DictionarySnapshot, DefaultPromptBudgetIs512Bytes) {
  std::vector<Item> items = {{.preferred = "Hidden", .isEnabled = false}};
  for (int index = 0; index < 100; ++index)
    items.push_back({.preferred = fmt::format("word{}", 100 + index)});
  DictionaryStore::Snapshot snapshot(items);
  // 64 spellings of 7 bytes and 63 separators make 511 bytes; a 65th would need 9 more.
  std::string prompt = snapshot.prompt();
  EXPECT_EQ(prompt.size(), 511u);
  EXPECT_EQ(prompt.rfind("word100", 0), 0u);
  EXPECT_EQ(prompt.find("Hidden"), std::string::npos);
  EXPECT_EQ(snapshot.prompt(511), prompt);
  EXPECT_EQ(snapshot.prompt(510).size(), 502u);
}

// The single pass over the text must agree with the plain rule-by-rule search on texts built
// from words that nest, overlap and differ only in case and accents.
TEST(DictionarySnapshot, AgreesWithTheRuleByRuleReading) {
  const std::vector<std::string> words = {
      "new",    "york",      "New",  "YORK",       "yorkshire", "a",           "A",
      "\u00E1", "caf\u00E9", "cafe", "CAFE\u0301", "san",       "jose",        "jos\u00E9",
      "st",     ".",         ",",    "-",          "'s",        "stra\u00DFe", "strasse"};
  std::mt19937 random(20261212);
  auto pick = [&](std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
  };
  int rewritten = 0;
  for (int round = 0; round < 40; ++round) {
    std::vector<Item> items;
    std::vector<std::string> usedKeys;
    for (int entry = 0; entry < 8; ++entry) {
      std::string alias = words[pick(words.size())];
      for (std::size_t extra = pick(3); extra > 0; --extra)
        alias += fmt::format(" {}", words[pick(words.size())]);
      items.push_back(
          {.preferred = fmt::format("<{}>", entry), .aliases = {alias}, .isEnabled = pick(5) != 0});
      try {
        DictionaryStore::validated(items);
      } catch (const DictionaryStore::ValidationError&) {
        items.pop_back();
      }
    }
    items = DictionaryStore::validated(items);
    DictionaryStore::Snapshot snapshot(items);
    for (int sentence = 0; sentence < 20; ++sentence) {
      std::string text;
      for (std::size_t count = 1 + pick(12); count > 0; --count) {
        text += words[pick(words.size())];
        text += pick(4) == 0 ? "" : " ";
      }
      std::string result = snapshot.apply(text);
      ASSERT_EQ(result, testing::rewriteRuleByRule(items, text)) << text;
      if (result != text) ++rewritten;
    }
  }
  EXPECT_GT(rewritten, 200);  // the corpus does exercise the rules
}

}  // namespace
}  // namespace quorvane
