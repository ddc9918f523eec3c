#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The text rules that personalization matches by: normalisation, comparison keys, a case- and
// diacritic-insensitive search that works on whole grapheme clusters, and word boundaries.
// Texts are UTF-8 (invalid sequences read as U+FFFD); positions in a searched text are UTF-16
// offsets, as word boundaries are. Folding is locale-independent (the "en_US_POSIX" rules):
// the user's locale never changes a key.
namespace platform::unicode {

// U+000A to U+000D, U+0085, U+2028 and U+2029.
bool isLineBreak(char32_t codePoint);
bool containsLineBreak(std::string_view text);

// Unicode Normalization Form C.
std::string composedNFC(std::string_view text);

// Split at every white space or line break (isWhitespaceOrNewline), empty pieces dropped, joined
// by single U+0020 spaces.
std::string collapsingSpacesAndLineBreaks(std::string_view text);

// The number of extended grapheme clusters (user-perceived characters).
std::size_t graphemeCount(std::string_view text);

// The last extended grapheme cluster of `text`, as a view into it; empty for the empty text.
std::string_view lastGrapheme(std::string_view text);

// Case- and diacritic-insensitive folding, one grapheme cluster at a time: each cluster is
// decomposed, case folded (full default folding, so "ß" reads as "ss"), stripped of its
// non-spacing diacritical marks and composed again. Width is not folded: full-width letters stay
// full-width. The result is in NFC.
std::string foldingCaseAndDiacritics(std::string_view text);

// The comparison key of a text: NFC, folded, NFC again. Two texts that a folded search treats as
// the same have the same key.
std::string comparisonKey(std::string_view text);

// Unicode (UAX #29) word boundaries of `text`: element i tells whether UTF-16 offset i is a
// boundary. The start and the end of the text always are; the result has text.size() + 1
// elements.
std::vector<bool> wordBoundaryFlags(std::u16string_view text);

// A text split into extended grapheme clusters, each folded as foldingCaseAndDiacritics folds
// it, for searching many needles in one text. Cluster i covers the UTF-16 offsets
// [originalOffset(i), originalOffset(i + 1)) of the text and the offsets
// [foldedOffset(i), foldedOffset(i + 1)) of folded(); a cluster made only of diacritics folds to
// nothing.
class FoldedText {
 public:
  explicit FoldedText(std::u16string_view text);

  const std::u16string& folded() const { return folded_; }
  std::size_t clusterCount() const { return originalOffsets_.size() - 1; }
  // Valid for 0 ... clusterCount(); clusterCount() gives the end of the text.
  std::int32_t originalOffset(std::size_t cluster) const { return originalOffsets_[cluster]; }
  std::int32_t foldedOffset(std::size_t cluster) const { return foldedOffsets_[cluster]; }
  bool foldsToNothing(std::size_t cluster) const {
    return foldedOffsets_[cluster] == foldedOffsets_[cluster + 1];
  }

  // Clusters [first, end) of the text.
  struct Match {
    std::size_t first = 0;
    std::size_t end = 0;
    friend bool operator==(const Match&, const Match&) = default;
  };

  // The first occurrence of `foldedNeedle` (a folded text) that begins at cluster `from` or
  // later. An occurrence covers whole clusters: it begins with a cluster that folds to something
  // and ends with the first cluster boundary where the needle is complete. An empty needle has
  // no occurrence.
  std::optional<Match> find(std::u16string_view foldedNeedle, std::size_t from) const;

 private:
  std::u16string folded_;
  std::vector<std::int32_t> originalOffsets_;
  std::vector<std::int32_t> foldedOffsets_;
};

// The folded form of a search needle, comparable with FoldedText::folded().
std::u16string foldedForSearch(std::string_view text);

}  // namespace platform::unicode
