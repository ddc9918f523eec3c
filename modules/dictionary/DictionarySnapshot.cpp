#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "modules/dictionary/DictionaryStore.h"
#include "platform/foundation/TextMatching.h"
#include "platform/foundation/UnicodeText.h"

namespace quorvane {

namespace unicode = platform::unicode;

using platform::unicode::toUtf16;
using platform::unicode::toUtf8;

// One replacement rule per alias of an enabled item.
struct DictionaryStore::Snapshot::Rule {
  std::string alias;
  std::string key;  // orders the rules
  std::string replacement;
  platform::Uuid id;
  std::size_t keyLength = 0;  // in grapheme clusters
  std::u16string needle;      // the alias folded for searching
  std::u16string replacement16;
};

struct DictionaryStore::Snapshot::Data {
  explicit Data(std::vector<Item> list);

  std::vector<Item> items;
  std::vector<Rule> rules;  // in matching order
  // Folded alias -> the rules searching for it. Views into `rules`, which never changes once built.
  std::unordered_map<std::u16string_view, std::vector<std::size_t>> rulesByNeedle;
  std::size_t longestNeedle = 0;
};

DictionaryStore::Snapshot::Data::Data(std::vector<Item> list) : items(std::move(list)) {
  for (const Item& item : items) {
    if (!item.isEnabled) continue;
    for (const std::string& alias : item.aliases) {
      Rule rule;
      rule.alias = alias;
      rule.key = unicode::comparisonKey(alias);
      rule.replacement = item.preferred;
      rule.id = item.id;
      rule.keyLength = unicode::graphemeCount(rule.key);
      rule.needle = unicode::foldedForSearch(alias);
      rule.replacement16 = toUtf16(item.preferred);
      rules.push_back(std::move(rule));
    }
  }
  // Longer keys first; equal keys by the item's id text; otherwise by code point (byte order of
  // UTF-8 is code-point order).
  std::stable_sort(rules.begin(), rules.end(), [](const Rule& a, const Rule& b) {
    if (a.keyLength != b.keyLength) return a.keyLength > b.keyLength;
    if (a.key == b.key) return a.id.uuidString() < b.id.uuidString();
    return a.key < b.key;
  });
  for (std::size_t index = 0; index < rules.size(); ++index) {
    if (rules[index].needle.empty()) continue;
    rulesByNeedle[rules[index].needle].push_back(index);
    longestNeedle = std::max(longestNeedle, rules[index].needle.size());
  }
}

DictionaryStore::Snapshot::Snapshot(std::vector<Item> items)
    : data_(std::make_shared<const Data>(std::move(items))) {}

const std::vector<DictionaryStore::Item>& DictionaryStore::Snapshot::items() const {
  return data_->items;
}

// Every rule takes, in rule order, each occurrence of its alias that starts and ends on a word
// boundary and overlaps nothing taken before. Since a hit must start and end on a boundary, the
// occurrences worth looking at are the folded stretches between two boundaries; they are looked
// up in one pass over the text instead of one search per rule, with the same outcome.
std::string DictionaryStore::Snapshot::apply(const std::string& text) const {
  const Data& data = *data_;
  if (text.empty() || data.rules.empty()) return text;

  std::u16string source = toUtf16(text);
  std::vector<bool> boundaries = unicode::wordBoundaryFlags(source);
  unicode::FoldedText folded(source);
  std::u16string_view foldedText(folded.folded());
  std::size_t clusters = folded.clusterCount();

  // Where an occurrence may end: a boundary after a cluster that folds to something.
  std::vector<std::size_t> ends;
  for (std::size_t cluster = 1; cluster <= clusters; ++cluster) {
    if (!folded.foldsToNothing(cluster - 1) && boundaries[folded.originalOffset(cluster)])
      ends.push_back(cluster);
  }

  struct Hit {
    std::int32_t start;
    std::int32_t end;
    std::size_t rule;
  };
  std::vector<std::vector<Hit>> hitsByRule(data.rules.size());
  std::size_t firstEnd = 0;
  for (std::size_t cluster = 0; cluster < clusters; ++cluster) {
    if (folded.foldsToNothing(cluster) || !boundaries[folded.originalOffset(cluster)]) continue;
    while (firstEnd < ends.size() && ends[firstEnd] <= cluster) ++firstEnd;
    auto from = static_cast<std::size_t>(folded.foldedOffset(cluster));
    for (std::size_t index = firstEnd; index < ends.size(); ++index) {
      auto length = static_cast<std::size_t>(folded.foldedOffset(ends[index])) - from;
      if (length > data.longestNeedle) break;
      auto found = data.rulesByNeedle.find(foldedText.substr(from, length));
      if (found == data.rulesByNeedle.end()) continue;
      for (std::size_t rule : found->second) {
        hitsByRule[rule].push_back(
            {folded.originalOffset(cluster), folded.originalOffset(ends[index]), rule});
      }
    }
  }

  std::vector<bool> claimed(source.size(), false);
  std::vector<Hit> accepted;
  for (const auto& hits : hitsByRule) {
    for (const Hit& hit : hits) {
      bool overlaps = std::any_of(claimed.begin() + hit.start, claimed.begin() + hit.end,
                                  [](bool taken) { return taken; });
      if (overlaps) continue;
      std::fill(claimed.begin() + hit.start, claimed.begin() + hit.end, true);
      accepted.push_back(hit);
    }
  }
  if (accepted.empty()) return text;

  std::sort(accepted.begin(), accepted.end(),
            [](const Hit& a, const Hit& b) { return a.start < b.start; });
  std::u16string result;
  result.reserve(source.size());
  std::int32_t copied = 0;
  for (const Hit& hit : accepted) {
    result.append(source, static_cast<std::size_t>(copied),
                  static_cast<std::size_t>(hit.start - copied));
    result += data.rules[hit.rule].replacement16;
    copied = hit.end;
  }
  result.append(source, static_cast<std::size_t>(copied), std::u16string::npos);
  return toUtf8(result);
}

std::string DictionaryStore::Snapshot::prompt(std::int64_t maxUTF8Bytes) const {
  std::string result;
  if (maxUTF8Bytes <= 0) return result;
  std::int64_t used = 0;
  for (const Item& item : data_->items) {
    if (!item.isEnabled) continue;
    std::string_view separator = result.empty() ? "" : ", ";
    auto cost = static_cast<std::int64_t>(separator.size() + item.preferred.size());
    if (maxUTF8Bytes - used < cost) continue;
    result.append(separator);
    result.append(item.preferred);
    used += cost;
  }
  return result;
}

}  // namespace quorvane
