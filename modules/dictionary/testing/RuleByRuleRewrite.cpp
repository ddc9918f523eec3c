/*
 * Rewrites text by building one rule per alias of each enabled item, ordering the rules longest
 * comparison key first, and then searching the folded text one rule at a time. A hit is kept only
 * when it starts and ends on a word boundary and overlaps no hit accepted earlier, so earlier
 * rules win any contested span. Accepted hits are applied from the end of the text backwards, so
 * offsets of hits not yet applied stay valid while replacements change the length.
 */
#include "modules/dictionary/testing/RuleByRuleRewrite.h"

#include <algorithm>

#include <unicode/unistr.h>

#include "platform/foundation/TextMatching.h"

namespace quorvane::testing {

namespace {

struct Rule {
  std::string alias;
  std::string key;
  // Grapheme count of the comparison key; it is the primary sort key, so longer aliases claim text
  // before shorter ones.
  std::size_t keyLength;
  std::string replacement;
  std::string idText;
};

struct Hit {
  std::int32_t start;
  std::int32_t end;
  std::string replacement;
};

}  // namespace

std::string rewriteRuleByRule(const std::vector<DictionaryStore::Item>& items,
                              const std::string& text) {
  namespace unicode = platform::unicode;
  std::vector<Rule> rules;
  for (const auto& item : items) {
    if (!item.isEnabled) continue;
    for (const auto& alias : item.aliases) {
      std::string key = unicode::comparisonKey(alias);
      rules.push_back(
          {alias, key, unicode::graphemeCount(key), item.preferred, item.id.uuidString()});
    }
  }
  // With no text or no enabled alias there is nothing to match, and the input comes back
  // unchanged.
  if (text.empty() || rules.empty()) return text;
  std::sort(rules.begin(), rules.end(), [](const Rule& a, const Rule& b) {
    if (a.keyLength != b.keyLength) return a.keyLength > b.keyLength;
    // Equal keys, such as the same alias in two items, are ordered by id text, so the same item
    // wins on every run: its hits are accepted first and the other's overlap them.
    if (a.key == b.key) return a.idText < b.idText;
    return a.key < b.key;
  });

  icu::UnicodeString unicodeText = icu::UnicodeString::fromUTF8(text);
  std::u16string source(reinterpret_cast<const char16_t*>(unicodeText.getBuffer()),
                        static_cast<std::size_t>(unicodeText.length()));
  std::vector<bool> boundaries = unicode::wordBoundaryFlags(source);
  unicode::FoldedText folded(source);

  std::vector<Hit> accepted;
  for (const Rule& rule : rules) {
    std::u16string needle = unicode::foldedForSearch(rule.alias);
    std::size_t searchStart = 0;
    while (searchStart < folded.clusterCount()) {
      auto match = folded.find(needle, searchStart);
      if (!match) break;
      std::int32_t start = folded.originalOffset(match->first);
      std::int32_t end = folded.originalOffset(match->end);
      // Both ends must fall on word boundaries, so an alias found inside a longer word is skipped.
      bool onBoundaries = boundaries[start] && boundaries[end];
      bool overlaps = std::any_of(accepted.begin(), accepted.end(), [&](const Hit& hit) {
        return start < hit.end && hit.start < end;
      });
      if (onBoundaries && !overlaps) accepted.push_back({start, end, rule.replacement});
      // The search resumes one cluster after the start of the match, not at its end, so
      // overlapping occurrences are each tried: "aa" in "aaa" is found at clusters 0 and 1.
      searchStart = match->first + 1;
    }
  }

  // Accepted hits never overlap, so replacing them in descending start order never moves a span
  // still waiting to be replaced.
  std::sort(accepted.begin(), accepted.end(),
            [](const Hit& a, const Hit& b) { return a.start > b.start; });
  icu::UnicodeString result(unicodeText);
  for (const Hit& hit : accepted) {
    result.replace(hit.start, hit.end - hit.start, icu::UnicodeString::fromUTF8(hit.replacement));
  }
  std::string out;
  result.toUTF8String(out);
  return out;
}

}  // namespace quorvane::testing
