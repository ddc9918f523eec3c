/*
 * Compares and hashes UTF-8 text by its ICU NFC form, so canonically equivalent spellings are
 * equal and hash alike. It also gives hashes for floats and token lists that agree with their
 * equality.
 */
#include "engine/dazivizi/utilities/CanonicalText.h"

#include <cstdint>
#include <functional>
#include <string>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace dazivizi::text {

namespace {

// NFC form of a text; the text unchanged when it cannot be normalised.
std::string canonicalForm(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // Text that is already in NFC is returned as given, which skips building a normalised copy.
  if (nfc->isNormalized(source, status) && U_SUCCESS(status)) return std::string(text);
  // The status is reset so that the isNormalized outcome does not decide normalize's error check.
  status = U_ZERO_ERROR;
  icu::UnicodeString normalized = nfc->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string result;
  normalized.toUTF8String(result);
  return result;
}

}  // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) {
  // Byte-equal texts are equal without either text being normalised.
  if (a == b) return true;
  return canonicalForm(a) == canonicalForm(b);
}

std::size_t canonicalHash(std::string_view text) {
  return std::hash<std::string>{}(canonicalForm(text));
}

std::size_t floatHash(float value) {
  // -0.0 equals 0.0 but may hash differently, so it is mapped to +0.0 first.
  return std::hash<float>{}(value == 0.0f ? 0.0f : value);
}

std::size_t tokensHash(const std::vector<std::int64_t>& tokens) {
  // The seed starts at the length, and each combine depends on the running seed. As a result, both
  // length and order change the hash: {1,2} and {2,1} mix differently.
  std::size_t seed = tokens.size();
  for (auto token : tokens) hashCombine(seed, std::hash<std::int64_t>{}(token));
  return seed;
}

}  // namespace dazivizi::text
