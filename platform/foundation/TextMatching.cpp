/*
 * Implements normalisation, case and diacritic folding, and grapheme and word boundary queries on
 * top of ICU. The NFC and NFD normalizers are shared by the whole process, and each thread has its
 * own break iterators. A break iterator reads its text through a UText that the caller must keep
 * alive for as long as the iterator is in use. FoldedText folds a text one grapheme cluster at a
 * time and records where each cluster starts in both the original and the folded string. This lets
 * find() map a hit in the folded string back to whole clusters, and foldingCaseAndDiacritics
 * reuses the same per-cluster fold.
 */
#include "platform/foundation/TextMatching.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "platform/foundation/UnicodeText.h"

namespace platform::unicode {
namespace {

// Every ICU status in this file passes through here, so an ICU failure surfaces as a
// std::runtime_error that carries ICU's error name.
void check(UErrorCode status, const char* what) {
  if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

const icu::Normalizer2& nfc() {
  // The lambda runs once, under the thread-safe initialisation of function statics. ICU owns the
  // returned singleton, so it is never deleted here.
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    check(status, "NFC normalizer");
    return normalizer;
  }();
  return *instance;
}

const icu::Normalizer2& nfd() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFDInstance(status);
    check(status, "NFD normalizer");
    return normalizer;
  }();
  return *instance;
}

// Break iterators keep per-text state, so every thread gets its own.
icu::BreakIterator& characterIterator() {
  // The iterator is created lazily on each thread's first call and lives until that thread exits.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    check(status, "grapheme break iterator");
    return made;
  }();
  return *iterator;
}

// The word rules of ICU's regular expressions with UREGEX_UWORD, which use the English ones.
icu::BreakIterator& wordIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createWordInstance(icu::Locale::getEnglish(), status));
    check(status, "word break iterator");
    return made;
  }();
  return *iterator;
}

// Points `iterator` at `text` for as long as the returned UText lives.
struct UTextCloser {
  void operator()(UText* text) const { utext_close(text); }
};
using UTextPointer = std::unique_ptr<UText, UTextCloser>;

// The UText wraps `text` without copying it, so both the view's bytes and the returned pointer
// must outlive every use of the iterator. Callers hold the result in a local variable for this
// reason.
UTextPointer attachUtf8(icu::BreakIterator& iterator, std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // Passing an explicit length rather than -1 means the view does not need to be NUL-terminated.
  UTextPointer utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  check(status, "UTF-8 text");
  iterator.setText(utext.get(), status);
  check(status, "break iterator text");
  return utext;
}

UTextPointer attachUtf16(icu::BreakIterator& iterator, std::u16string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  UTextPointer utext(
      utext_openUChars(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  check(status, "UTF-16 text");
  iterator.setText(utext.get(), status);
  check(status, "break iterator text");
  return utext;
}

icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8Of(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Only a mark that is both Mn and Diacritic is stripped, for example U+0301 COMBINING ACUTE
// ACCENT. A non-spacing mark without the Diacritic property survives the fold.
bool isFoldedAwayMark(UChar32 c) {
  return u_charType(c) == U_NON_SPACING_MARK && u_hasBinaryProperty(c, UCHAR_DIACRITIC);
}

// The cluster is aliased read-only, not copied. Example: "É" decomposes to "E" plus U+0301, folds
// to "e" plus U+0301, loses the accent and composes to "e".
std::u16string foldClusterSlowly(std::u16string_view cluster) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString source(false, reinterpret_cast<const UChar*>(cluster.data()),
                            static_cast<int32_t>(cluster.size()));
  icu::UnicodeString decomposed = nfd().normalize(source, status);
  check(status, "NFD");
  decomposed.foldCase(U_FOLD_CASE_DEFAULT);
  // Folding can bring marks back (İ folds to i and a combining dot), so decompose again.
  decomposed = nfd().normalize(decomposed, status);
  check(status, "NFD");
  icu::UnicodeString kept;
  // Steps one code point at a time; U16_LENGTH is 2 for a surrogate pair and 1 otherwise.
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    if (!isFoldedAwayMark(c)) kept.append(c);
    i += U16_LENGTH(c);
  }
  icu::UnicodeString composed = nfc().normalize(kept, status);
  check(status, "NFC");
  return std::u16string(reinterpret_cast<const char16_t*>(composed.getBuffer()),
                        static_cast<std::size_t>(composed.length()));
}

// Transcripts repeat their letters, so the folds of non-ASCII clusters are remembered per thread.
void appendFoldedCluster(std::u16string_view cluster, std::u16string& out) {
  // An ASCII cluster has no marks to strip and is unchanged by NFC and NFD, and its default case
  // fold only lowercases A to Z. The fast path therefore gives the same result as
  // foldClusterSlowly.
  bool ascii = std::all_of(cluster.begin(), cluster.end(), [](char16_t c) { return c < 0x80; });
  if (ascii) {
    for (char16_t c : cluster) out.push_back(c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c);
    return;
  }
  thread_local std::unordered_map<std::u16string, std::u16string> cache;
  std::u16string key(cluster);
  auto found = cache.find(key);
  if (found == cache.end()) {
    // When the cache holds more than 4096 entries it is emptied before the insert, so it never
    // holds more than 4097.
    if (cache.size() > 4096) cache.clear();
    // Moving `key` is safe here because foldClusterSlowly reads `cluster`, which views the
    // caller's text and not `key`.
    found = cache.emplace(std::move(key), foldClusterSlowly(cluster)).first;
  }
  out += found->second;
}

template <class Visit>
void forEachCodePoint(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    visit(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i));
  }
}

// A negative value, which marks an ill-formed sequence, never counts as space.
bool isSpaceAt(UChar32 c) {
  return c >= 0 && isWhitespaceOrNewline(static_cast<char32_t>(c));
}

}  // namespace

bool isLineBreak(char32_t codePoint) {
  return (codePoint >= 0x0A && codePoint <= 0x0D) || codePoint == 0x85 || codePoint == 0x2028 ||
         codePoint == 0x2029;
}

bool containsLineBreak(std::string_view text) {
  bool found = false;
  // Every code point is visited even after a match has been found.
  forEachCodePoint(text, [&](UChar32 c, std::size_t, std::size_t) {
    if (c >= 0 && isLineBreak(static_cast<char32_t>(c))) found = true;
  });
  return found;
}

std::string composedNFC(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString composed = nfc().normalize(fromUtf8(text), status);
  check(status, "NFC");
  return utf8Of(composed);
}

std::string collapsingSpacesAndLineBreaks(std::string_view text) {
  std::string out;
  std::size_t pieceStart = 0;
  bool inPiece = false;
  // Pieces are copied byte for byte from `text`. A space goes in front of every piece except the
  // first, so the result never starts or ends with a space. Example: "  a\n b " gives "a b", and
  // text made only of spaces gives "".
  auto flush = [&](std::size_t pieceEnd) {
    if (!out.empty()) out.push_back(' ');
    out.append(text.substr(pieceStart, pieceEnd - pieceStart));
  };
  forEachCodePoint(text, [&](UChar32 c, std::size_t start, std::size_t) {
    if (isSpaceAt(c)) {
      if (inPiece) flush(start);
      inPiece = false;
    } else if (!inPiece) {
      pieceStart = start;
      inPiece = true;
    }
  });
  if (inPiece) flush(text.size());
  return out;
}

std::size_t graphemeCount(std::string_view text) {
  icu::BreakIterator& iterator = characterIterator();
  UTextPointer attached = attachUtf8(iterator, text);
  std::size_t count = 0;
  iterator.first();
  while (iterator.next() != icu::BreakIterator::DONE) ++count;
  return count;
}

std::string_view lastGrapheme(std::string_view text) {
  if (text.empty()) return text;
  icu::BreakIterator& iterator = characterIterator();
  UTextPointer attached = attachUtf8(iterator, text);
  // UTF-8 UText indices are byte offsets, so the start that previous() returns can be used
  // directly in substr().
  iterator.last();
  int32_t start = iterator.previous();
  if (start == icu::BreakIterator::DONE) start = 0;
  return text.substr(static_cast<std::size_t>(start));
}

std::string foldingCaseAndDiacritics(std::string_view text) {
  FoldedText folded(toUtf16(text));
  UErrorCode status = U_ZERO_ERROR;
  // Each cluster is composed on its own, so the joined string is normalised once more as a whole.
  // `whole` aliases the folded buffer without copying it.
  icu::UnicodeString whole(false, reinterpret_cast<const UChar*>(folded.folded().data()),
                           static_cast<int32_t>(folded.folded().size()));
  icu::UnicodeString composed = nfc().normalize(whole, status);
  check(status, "NFC");
  return utf8Of(composed);
}

std::string comparisonKey(std::string_view text) {
  // The fold composes its result, which is the second NFC.
  return foldingCaseAndDiacritics(composedNFC(text));
}

std::vector<bool> wordBoundaryFlags(std::u16string_view text) {
  // Offsets from a UChars UText are UTF-16 indices, and the first and last boundaries are 0 and
  // text.size(). For the empty text the single element is both front and back.
  std::vector<bool> flags(text.size() + 1, false);
  flags.front() = true;
  flags.back() = true;
  if (text.empty()) return flags;
  icu::BreakIterator& iterator = wordIterator();
  UTextPointer attached = attachUtf16(iterator, text);
  for (int32_t at = iterator.first(); at != icu::BreakIterator::DONE; at = iterator.next()) {
    flags[static_cast<std::size_t>(at)] = true;
  }
  return flags;
}

FoldedText::FoldedText(std::u16string_view text) {
  // Both offset vectors start with 0 and gain one entry per cluster, so each ends with
  // clusterCount() + 1 entries. Original offsets strictly increase; folded offsets repeat wherever
  // a cluster folds to nothing. Example: decomposed "E" plus U+0301 is one cluster, giving
  // originalOffsets_ {0, 2} and foldedOffsets_ {0, 1}.
  originalOffsets_.reserve(text.size() + 1);
  foldedOffsets_.reserve(text.size() + 1);
  folded_.reserve(text.size());
  originalOffsets_.push_back(0);
  foldedOffsets_.push_back(0);
  if (text.empty()) return;
  icu::BreakIterator& iterator = characterIterator();
  UTextPointer attached = attachUtf16(iterator, text);
  int32_t start = iterator.first();
  for (int32_t end = iterator.next(); end != icu::BreakIterator::DONE; end = iterator.next()) {
    appendFoldedCluster(
        text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)),
        folded_);
    originalOffsets_.push_back(end);
    foldedOffsets_.push_back(static_cast<int32_t>(folded_.size()));
    start = end;
  }
}

std::optional<FoldedText::Match> FoldedText::find(std::u16string_view foldedNeedle,
                                                  std::size_t from) const {
  if (foldedNeedle.empty() || from >= clusterCount()) return std::nullopt;
  std::u16string_view haystack(folded_);
  // A hit that lies inside the fold of a cluster is rejected below. Example: in "Straße", folded
  // "strasse" with folded offsets {0,1,2,3,4,6,7}, the needle "stras" ends at 5, where no cluster
  // boundary lies.
  std::size_t position = static_cast<std::size_t>(foldedOffsets_[from]);
  while ((position = haystack.find(foldedNeedle, position)) != std::u16string_view::npos) {
    auto at = static_cast<int32_t>(position);
    // The cluster that begins here and folds to something is the last one starting here.
    auto upper = std::upper_bound(foldedOffsets_.begin(), foldedOffsets_.end() - 1, at);
    // upper_bound ignores the final end-of-text entry, so `first` is the last cluster whose folded
    // start is at most `at`.
    auto first = static_cast<std::size_t>(upper - foldedOffsets_.begin()) - 1;
    if (foldedOffsets_[first] == at && first >= from && !foldsToNothing(first)) {
      auto endOffset = static_cast<int32_t>(position + foldedNeedle.size());
      // The hit must end exactly on a cluster boundary. lower_bound picks the earliest such
      // boundary, so clusters after the hit that fold to nothing are left out of the match.
      // Example: in "Straße", "strasse" ends at 7, giving Match{0, 6}.
      auto lower = std::lower_bound(foldedOffsets_.begin(), foldedOffsets_.end(), endOffset);
      if (lower != foldedOffsets_.end() && *lower == endOffset) {
        return Match{first, static_cast<std::size_t>(lower - foldedOffsets_.begin())};
      }
    }
    // Moving on by a single code unit also tries hits that overlap the rejected one.
    ++position;
  }
  return std::nullopt;
}

std::u16string foldedForSearch(std::string_view text) {
  // Folded exactly as FoldedText::folded() is, without the final whole-text NFC that
  // foldingCaseAndDiacritics adds, so a needle and a text compare code unit for code unit.
  return FoldedText(toUtf16(text)).folded();
}

}  // namespace platform::unicode
