/*
 * Checks DictionaryStore::validated and the Item and ValidationError types directly, with no
 * files. One table drives the refusals, matching each error's case, its description and what().
 * The other tests pin how accepted lists are normalised, which repeats are allowed, and how items
 * and errors compare.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "modules/dictionary/DictionaryStore.h"

namespace quorvane {
namespace {

using Item = DictionaryStore::Item;
using Error = DictionaryStore::ValidationError;

const platform::Uuid firstID = *platform::Uuid::parse("00000000-0000-4000-8000-000000000001");
const platform::Uuid secondID = *platform::Uuid::parse("00000000-0000-4000-8000-000000000002");

// One refused list, with the expected error case and its exact user-facing text.
struct RefusalCase {
  std::string name;
  std::vector<Item> items;
  Error::Case expected;
  std::string description;
};

// The table fixes the order of checks. Items are checked in list order, and a repeated id wins
// over that item's blank spelling. Within an item, a blank preferred spelling wins over a
// multiline alias.
TEST(DictionaryValidation, RefusesWithTheFirstFaultAndItsMessage) {
  // Non-breaking spaces count as blank, U+2028 counts as a line break, and combining marks alone
  // count as empty. Alias keys ignore both case and diacritics, so "NEW YÖRK" clashes with "New
  // York" even on a disabled item.
  const std::vector<RefusalCase> cases = {
      {"blank preferred",
       {{firstID, " \t\u00A0", {}, true}},
       Error::Case::emptyPreferred,
       "Enter a preferred spelling."},
      {"alias ending in a line feed",
       {{firstID, "Word", {"word\n"}, true}},
       Error::Case::multilineAlias,
       "Spoken aliases must fit on one line."},
      {"alias ending in a carriage return",
       {{firstID, "Word", {"word\r"}, true}},
       Error::Case::multilineAlias,
       "Spoken aliases must fit on one line."},
      {"alias holding a line separator",
       {{firstID, "Word", {"a\u2028b"}, true}},
       Error::Case::multilineAlias,
       "Spoken aliases must fit on one line."},
      {"blank alias",
       {{firstID, "Word", {"  "}, true}},
       Error::Case::emptyAlias,
       "Remove empty aliases or enter a spoken alias."},
      {"alias of combining marks only",
       {{firstID, "Word", {"\u0301\u0300"}, true}},
       Error::Case::emptyAlias,
       "Remove empty aliases or enter a spoken alias."},
      {"Café and cafe in one item",
       {{firstID, "Café", {"Café", "cafe"}, true}},
       Error::Case::duplicateAlias,
       "The alias \u201Ccafe\u201D is already used, including by disabled items."},
      {"alias of a disabled item used again",
       {{firstID, "NYC", {"New York"}, false}, {secondID, "New York", {"NEW YÖRK"}, true}},
       Error::Case::duplicateAlias,
       "The alias \u201Cnew york\u201D is already used, including by disabled items."},
      {"repeated id with a blank preferred",
       {{firstID, "One", {}, true}, {firstID, "", {}, true}},
       Error::Case::duplicateID,
       "This dictionary item already exists."},
      {"blank preferred before a two-line alias",
       {{firstID, "", {"a\nb"}, true}},
       Error::Case::emptyPreferred,
       "Enter a preferred spelling."},
      {"first item's fault wins",
       {{firstID, "One", {"x\ny"}, true}, {secondID, "", {}, true}},
       Error::Case::multilineAlias,
       "Spoken aliases must fit on one line."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      DictionaryStore::validated(c.items);
      ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), c.expected);
      EXPECT_EQ(error.errorDescription(), c.description);
      // what() gives the same text as errorDescription().
      EXPECT_STREQ(error.what(), c.description.c_str());
    }
  }
}

TEST(DictionaryValidation, StoreOnlyMessagesAndEquality) {
  EXPECT_EQ(Error::missingItem().errorDescription(),
            "This dictionary item no longer exists. Refresh the dictionary.");
  EXPECT_EQ(Error::duplicateAlias("cafe"), Error::duplicateAlias("cafe"));
  EXPECT_FALSE(Error::duplicateAlias("cafe") == Error::duplicateAlias("tea"));
  EXPECT_FALSE(Error::emptyAlias() == Error::emptyPreferred());
}

TEST(DictionaryValidation, AcceptedListsComeBackNormalised) {
  // An empty list is valid and comes back empty.
  EXPECT_TRUE(DictionaryStore::validated({}).empty());

  std::vector<Item> items = {
      {firstID, "\u00A0 Quorvane\t", {" cor vane ", "cafe\u0301", "tab\tinside"}, true},
      {secondID, "Zoe\u0308", {}, false},
  };
  std::vector<Item> valid = DictionaryStore::validated(items);
  ASSERT_EQ(valid.size(), 2u);
  EXPECT_EQ(valid[0].id, firstID);
  EXPECT_EQ(valid[0].preferred, "Quorvane");
  EXPECT_EQ(valid[0].aliases, (std::vector<std::string>{"cor vane", "caf\u00E9", "tab\tinside"}));
  EXPECT_EQ(valid[1].preferred, "Zo\u00EB");  // composed, bytes and all
  EXPECT_FALSE(valid[1].isEnabled);
}

TEST(DictionaryValidation, WhatMayBeRepeated) {
  // Full-width and ASCII letters are different keys; a preferred spelling may equal an alias and
  // repeat across items.
  std::vector<Item> items = {
      {firstID, "ABC", {"ABC", "\uFF21\uFF22\uFF23"}, true},
      {secondID, "ABC", {"abc def"}, true},
  };
  EXPECT_NO_THROW(DictionaryStore::validated(items));
}

TEST(DictionaryItem, DefaultsAndCanonicalEquality) {
  Item made{.preferred = "Quorvane"};
  EXPECT_TRUE(made.aliases.empty());
  EXPECT_TRUE(made.isEnabled);
  // Each default-built Item gets its own new id.
  EXPECT_NE(made.id, Item{.preferred = "Quorvane"}.id);

  Item composed{firstID, "caf\u00E9", {"\u00E9t\u00E9"}, true};
  Item decomposed{firstID, "cafe\u0301", {"e\u0301te\u0301"}, true};
  // Equality compares canonical (composed) text, but alias order and isEnabled still count.
  EXPECT_EQ(composed, decomposed);
  Item otherOrder{firstID, "café", {"b", "a"}, true};
  EXPECT_FALSE(otherOrder == (Item{firstID, "café", {"a", "b"}, true}));
  EXPECT_FALSE(composed == (Item{firstID, "caf\u00E9", {"\u00E9t\u00E9"}, false}));
}

}  // namespace
}  // namespace quorvane
