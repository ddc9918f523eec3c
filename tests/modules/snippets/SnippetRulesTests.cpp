/*
 * Tests the snippet rules. validated checks a list of items and returns them normalised, or throws
 * a ValidationError whose kind and message name the fault. Snapshot::comparisonKey folds a trigger
 * into the form used for duplicate checks and matching, and a Snapshot matches a whole utterance
 * against the enabled snippets' keys. The two fixed IDs let cases build items with known distinct
 * or repeated identifiers.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "modules/snippets/SnippetStore.h"

namespace quorvane {
namespace {

using Item = SnippetStore::Item;
using Error = SnippetStore::ValidationError;

// Dereferenced without a check, so these literals must parse.
const platform::Uuid firstID = *platform::Uuid::parse("00000000-0000-4000-8000-000000000001");
const platform::Uuid secondID = *platform::Uuid::parse("00000000-0000-4000-8000-000000000002");

struct RefusalCase {
  std::string name;
  std::vector<Item> items;
  Error::Case expected;
  std::string description;
};

TEST(SnippetValidation, RefusesWithTheFirstFaultAndItsMessage) {
  const std::string empty =
      "Enter a spoken trigger containing more than whitespace or a sentence terminator.";
  const std::string multiline = "Spoken triggers must fit on one line.";
  // A trigger is empty when only whitespace or one sentence terminator remains. A line feed,
  // carriage return or line separator makes it multiline, and that wins over blank. Duplicates are
  // compared by key, ignoring case, accents and a final mark, and disabled snippets still count.
  // The message quotes the key, not the typed trigger. A repeated id is reported ahead of the
  // second item's two-line trigger.
  const std::vector<RefusalCase> cases = {
      {"empty trigger", {{firstID, "", "x", true}}, Error::Case::emptyTrigger, empty},
      {"spaces and tabs", {{firstID, " \t ", "x", true}}, Error::Case::emptyTrigger, empty},
      {"a lone full stop", {{firstID, " . ", "x", true}}, Error::Case::emptyTrigger, empty},
      {"a lone question mark", {{firstID, "?", "x", true}}, Error::Case::emptyTrigger, empty},
      {"ends in a line feed",
       {{firstID, "sign off\n", "x", true}},
       Error::Case::multilineTrigger,
       multiline},
      {"ends in a carriage return",
       {{firstID, "sign off\r", "x", true}},
       Error::Case::multilineTrigger,
       multiline},
      {"holds a line separator",
       {{firstID, "sign\u2028off", "x", true}},
       Error::Case::multilineTrigger,
       multiline},
      {"two lines that would be blank",
       {{firstID, " \n ", "x", true}},
       Error::Case::multilineTrigger,
       multiline},
      {"same trigger but for a full stop, first disabled",
       {{firstID, "Sign off.", "a", false}, {secondID, "sign off", "b", true}},
       Error::Case::duplicateTrigger,
       "The trigger \u201Csign off\u201D is already used, including by disabled snippets."},
      {"same trigger but for case and accents",
       {{firstID, "R\u00C9SUM\u00C9", "a", true}, {secondID, "resume!", "b", true}},
       Error::Case::duplicateTrigger,
       "The trigger \u201Cresume\u201D is already used, including by disabled snippets."},
      {"repeated id with a two-line trigger",
       {{firstID, "one", "a", true}, {firstID, "a\nb", "b", true}},
       Error::Case::duplicateID,
       "This snippet already exists."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      SnippetStore::validated(c.items);
      // Reaching here means validation accepted items that should have been refused.
      ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), c.expected);
      EXPECT_EQ(error.errorDescription(), c.description);
    }
  }
  // validated never produces missingItem, so only its message is checked here.
  EXPECT_EQ(Error::missingItem().errorDescription(),
            "This snippet no longer exists. Refresh the snippets list.");
}

TEST(SnippetValidation, NormalisedForms) {
  // Trigger whitespace runs, including tabs and a no-break space, collapse to single spaces and
  // are trimmed; the replacement is kept exactly.
  std::vector<Item> valid = SnippetStore::validated({
      {firstID, "  sign  \toff\u00A0 ", "  Best,\n\nAda\t", true},
      {secondID, "Wait!!", "", false},
  });
  EXPECT_EQ(valid[0].trigger, "sign off");
  EXPECT_EQ(valid[0].replacement, "  Best,\n\nAda\t");
  // Only whitespace is normalised in the stored trigger, and the key folding is not stored.
  EXPECT_EQ(valid[1].trigger, "Wait!!");  // the stored trigger keeps its marks
  EXPECT_EQ(valid[1].replacement, "");
  EXPECT_FALSE(valid[1].isEnabled);
}

struct KeyCase {
  std::string trigger;
  std::string key;
};

TEST(SnippetValidation, ComparisonKeys) {
  // Keys are lower-cased and lose accents, whether precomposed or combining. Whitespace is
  // collapsed and trimmed, and exactly one final . ? or ! is dropped along with any space before
  // it. So "Wait!!" keys to "wait!" and "?!" to "?", while an ellipsis or ideographic full stop
  // stays.
  const std::vector<KeyCase> cases = {
      {"  Sign   Off. ", "sign off"},
      {"sign off .", "sign off"},
      {"Wait!!", "wait!"},
      {"?!", "?"},
      {"Caf\u00E9?", "cafe"},
      {"done\u2026", "done\u2026"},  // an ellipsis character stays
      {"done\u3002", "done\u3002"},  // so does an ideographic full stop
      {"e\u0301.", "e"},
      {" \t", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SnippetStore::Snapshot::comparisonKey(c.trigger), c.key) << c.trigger;
}

TEST(SnippetItem, DefaultsAndCanonicalEquality) {
  // Designated initialisers leave isEnabled at its default of true and id at a default that
  // differs for each new item.
  Item made{.trigger = "hi", .replacement = "Hello"};
  EXPECT_TRUE(made.isEnabled);
  EXPECT_NE(made.id, (Item{.trigger = "hi"}.id));
  // Equality compares canonical Unicode forms, so precomposed and combining accents match in both
  // trigger and replacement, yet a trailing space makes items differ.
  EXPECT_EQ((Item{firstID, "caf\u00E9", "\u00E9", true}),
            (Item{firstID, "cafe\u0301", "e\u0301", true}));
  EXPECT_FALSE((Item{firstID, "a", "b", true}) == (Item{firstID, "a", "b ", true}));
}

struct MatchCase {
  std::string utterance;
  std::optional<std::string> replacement;
};

TEST(SnippetSnapshot, MatchesTheWholeUtteranceOnly) {
  // The snapshot is built from validated items, so triggers are already normalised and ids filled
  // in.
  SnippetStore::Snapshot snapshot(SnippetStore::validated({
      {.trigger = "sign off", .replacement = "Best,\nAda"},
      {.trigger = "my address", .replacement = "1 Main St"},
      {.trigger = "wait!!", .replacement = "Hold on"},
      {.trigger = "blank", .replacement = ""},
      {.trigger = "old one", .replacement = "Never", .isEnabled = false},
  }));
  // An utterance matches only when its whole key equals a trigger's key. "Wait!!!" keys to
  // "wait!!" and "wait!" to "wait", and neither equals the stored "wait!". Extra words miss, a
  // line break counts as whitespace, and disabled, empty or blank input never matches.
  const std::vector<MatchCase> cases = {
      {"sign off", "Best,\nAda"},
      {"  SIGN\t\tOFF.  ", "Best,\nAda"},
      {"Sign off!", "Best,\nAda"},
      {"Sígn öff?", "Best,\nAda"},
      {"sign off..", std::nullopt},  // two marks: one stays in the key
      {"Wait!!!", std::nullopt},
      {"wait!!", "Hold on"},
      {"wait!", std::nullopt},
      {"please sign off", std::nullopt},
      {"sign off now", std::nullopt},
      {"my\naddress", "1 Main St"},
      {"blank", ""},  // an empty replacement is still a match
      {"old one", std::nullopt},
      {"", std::nullopt},
      {"  \t", std::nullopt},
  };
  for (const auto& c : cases) {
    // expand returns the replacement text and match returns the item, and both must agree on
    // whether there is a match.
    EXPECT_EQ(snapshot.expand(c.utterance), c.replacement) << c.utterance;
    auto item = snapshot.match(c.utterance);
    EXPECT_EQ(item.has_value(), c.replacement.has_value()) << c.utterance;
  }
  // match returns the stored item itself, with its assigned id.
  EXPECT_EQ(snapshot.match("sign off")->id, snapshot.items()[0].id);
  // items still lists the disabled snippet.
  EXPECT_EQ(snapshot.items().size(), 5u);
  // A default-built snapshot has no items and matches nothing.
  EXPECT_FALSE(SnippetStore::Snapshot().match("sign off"));
}

}  // namespace
}  // namespace quorvane
