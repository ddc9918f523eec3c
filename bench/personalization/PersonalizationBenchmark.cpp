// One personalization pass over a dictated page: a 2 000-word transcript, a 1 000-entry
// dictionary whose aliases have one to three words, and 500 snippets. Target: median under 5 ms
// on one core. Before timing, the pass is checked against the rule-by-rule reading.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "app/personalization/PersonalizationCoordinator.h"
#include "modules/dictionary/testing/RuleByRuleRewrite.h"

namespace {

using quorvane::DictionaryStore;
using quorvane::PersonalizationCoordinator;
using quorvane::SnippetStore;

std::vector<std::string> vocabulary() {
  const std::vector<std::string> onsets = {"b", "c", "d", "f", "g", "k", "l", "m",
                                           "n", "p", "r", "s", "t", "v", "z"};
  const std::vector<std::string> nuclei = {"a", "e", "i", "o", "u", "\u00E9", "ou"};
  std::vector<std::string> words;
  for (const auto& first : onsets) {
    for (const auto& vowel : nuclei) {
      for (const auto& second : onsets) words.push_back(first + vowel + second + "a");
    }
  }
  return words;  // 1 575 words
}

struct Workload {
  PersonalizationCoordinator::Snapshot snapshot;
  std::vector<DictionaryStore::Item> dictionaryItems;
  std::string transcript;
};

// The fixed seed 5 makes the dictionary, the snippets and the transcript the same on every run.
Workload makeWorkload() {
  std::mt19937 random(5);
  std::vector<std::string> words = vocabulary();
  auto word = [&] {
    return words[std::uniform_int_distribution<std::size_t>(0, words.size() - 1)(random)];
  };

  std::vector<DictionaryStore::Item> dictionary;
  // Each candidate is appended and the whole list is validated again; a candidate that throws
  // ValidationError is popped. Because the preferred name is built from dictionary.size(), a
  // rejected number is reused by the next candidate, so the kept names run Term0 to Term999.
  while (dictionary.size() < 1000) {
    std::string alias = word();
    // random() % 3 adds 0, 1 or 2 more words, so aliases have one to three words.
    for (int extra = static_cast<int>(random() % 3); extra > 0; --extra) {
      alias.push_back(' ');
      alias.append(word());
    }
    std::string preferred = "Term";
    preferred.append(std::to_string(dictionary.size()));
    dictionary.push_back({.preferred = preferred, .aliases = {alias}});
    try {
      DictionaryStore::validated(dictionary);
    } catch (const DictionaryStore::ValidationError&) {
      dictionary.pop_back();
    }
  }
  std::vector<SnippetStore::Item> snippets;
  for (int index = 0; index < 500; ++index) {
    std::string trigger = "insert block ";
    trigger.append(std::to_string(index));
    snippets.push_back({.trigger = trigger, .replacement = "Block text"});
  }

  std::string transcript;
  // Five of the seven marks are plain spaces, so a comma or a period follows about one word in
  // seven.
  const std::vector<std::string> marks = {" ", " ", " ", " ", " ", ", ", ". "};
  for (int count = 0; count < 2000; ++count) {
    std::string next = word();
    // About one word in ten gets a capital first letter; the subtraction works because every onset
    // is a lowercase ASCII letter.
    if (random() % 10 == 0) next[0] = static_cast<char>(next[0] - 'a' + 'A');
    transcript += next;
    transcript += marks[random() % marks.size()];
  }
  // Drops the last character of the final mark, the trailing space after a space, comma or period.
  transcript.pop_back();

  // The validated list is stored back, so the snapshot and the rule-by-rule reading see the same
  // items.
  dictionary = DictionaryStore::validated(std::move(dictionary));
  return {PersonalizationCoordinator::Snapshot{
              DictionaryStore::Snapshot(dictionary),
              SnippetStore::Snapshot(SnippetStore::validated(std::move(snippets))), std::nullopt},
          dictionary, transcript};
}

// The workload is built and checked once, on first use, and shared by both benchmarks. The process
// aborts if the pass differs from the reading, if a snippet fired, or if the pass left the
// transcript unchanged, so a timed pass always makes real rewrites.
const Workload& workload() {
  static const Workload made = [] {
    Workload built = makeWorkload();
    PersonalizationCoordinator::Result result =
        PersonalizationCoordinator::process(built.transcript, built.snapshot);
    std::string expected =
        quorvane::testing::rewriteRuleByRule(built.dictionaryItems, built.transcript);
    if (result.finalText != expected || result.snippetID || result.finalText == built.transcript) {
      std::fprintf(stderr, "personalization pass differs from the rule-by-rule reading\n");
      std::abort();
    }
    return built;
  }();
  return made;
}

// Only process() is timed; building and checking the workload happen before the loop.
void PersonalizationPass(benchmark::State& state) {
  const Workload& load = workload();
  for (auto _ : state) {
    auto result = PersonalizationCoordinator::process(load.transcript, load.snapshot);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(PersonalizationPass)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// For scale: the plain reading that the pass must agree with.
void RuleByRuleReading(benchmark::State& state) {
  const Workload& load = workload();
  for (auto _ : state) {
    auto text = quorvane::testing::rewriteRuleByRule(load.dictionaryItems, load.transcript);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(RuleByRuleReading)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
