#include "app/editors/PersonalizationManagementModel.h"

#include "platform/foundation/TextMatching.h"
#include "platform/foundation/UnicodeText.h"

namespace quorvane {

bool personalizationSearchMatches(std::string_view searchable, std::string_view searchText) {
  const std::string query = platform::unicode::trimmingWhitespaceAndNewlines(searchText);
  if (query.empty()) return true;
  const std::u16string needle = platform::unicode::foldedForSearch(query);
  // A query of diacritics alone folds to nothing, and nothing is found by it.
  if (needle.empty()) return false;
  const platform::unicode::FoldedText haystack(platform::unicode::toUtf16(searchable));
  return haystack.find(needle, 0).has_value();
}

}  // namespace quorvane
