/*
 * Cleans a target's optional application name and bundle identifier. A name has its invisible runs
 * collapsed within maxApplicationNameBytes, and an identifier is trimmed and kept only if it fits
 * maxBundleIdentifierBytes and holds only ASCII letters, digits, hyphens and dots; anything else
 * becomes absent.
 */
#include <algorithm>

#include "modules/output/TextOutput.h"
#include "platform/foundation/TextSanitizing.h"
#include "platform/foundation/UnicodeText.h"

namespace quorvane {

std::optional<std::string> TextOutput::sanitizedApplicationName(
    const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string sanitized =
      platform::unicode::collapsingInvisibleRuns(*name, maxApplicationNameBytes);
  // An empty result is reported as absent rather than kept as an empty name.
  if (sanitized.empty()) return std::nullopt;
  return sanitized;
}

std::optional<std::string> TextOutput::sanitizedBundleIdentifier(
    const std::optional<std::string>& identifier) {
  if (!identifier) return std::nullopt;
  const std::string trimmed = platform::unicode::trimmingWhitespaceAndNewlines(*identifier);
  // The limit applies after trimming, so surrounding whitespace does not count against it.
  if (trimmed.empty() || trimmed.size() > maxBundleIdentifierBytes) return std::nullopt;
  // Bytes, not characters: any byte of a non-ASCII character fails the test.
  const bool allowed = std::ranges::all_of(trimmed, [](char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.';
  });
  if (!allowed) return std::nullopt;
  return trimmed;
}

}  // namespace quorvane
