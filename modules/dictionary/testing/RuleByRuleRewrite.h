#pragma once

#include <string>
#include <vector>

#include "modules/dictionary/DictionaryStore.h"

namespace quorvane::testing {

// The alias replacement done the plain way, one rule and one search at a time: the rules of the
// enabled items in matching order, each searching the text again from one character after the
// start of its previous hit. DictionaryStore::Snapshot::apply must give the same text; tests and
// the benchmark compare the two.
std::string rewriteRuleByRule(const std::vector<DictionaryStore::Item>& items,
                              const std::string& text);

}  // namespace quorvane::testing
