/*
 * Turns a storage error case into the sentence shown to the user. The store's own words from
 * PersonalizationStorageTexts fill it in, and so does the error's message or version.
 * PersonalizationStorageError calls this once, in its constructor, and keeps the result as its
 * errorDescription() and what().
 */
#include "modules/personalization/PersonalizationStorageError.h"

#include <fmt/format.h>

namespace quorvane {

std::string personalizationStorageErrorDescription(const PersonalizationStorageTexts& texts,
                                                   PersonalizationStorageErrorCase kind,
                                                   const std::string& message,
                                                   std::int64_t version) {
  // Each case uses only the inputs it needs. `message` is ignored for unsupportedVersion and
  // invalidLocation, and `version` is used only by unsupportedVersion.
  switch (kind) {
    case PersonalizationStorageErrorCase::loadFailed:
      // Only this case opens with `texts.collection`; every other case opens with `texts.kind`.
      return fmt::format("{} could not be opened. Check {} and its permissions. {}",
                         texts.collection, texts.fileName, message);
    case PersonalizationStorageErrorCase::saveFailed:
      return fmt::format(
          "{} changes were not saved. Check storage space and folder permissions. {}", texts.kind,
          message);
    case PersonalizationStorageErrorCase::unsupportedVersion:
      return fmt::format(
          "{} format {} is not supported. Preserve {} and open it with a compatible Quorvane "
          "version.",
          texts.kind, version, texts.fileName);
    case PersonalizationStorageErrorCase::invalidDocument:
      return fmt::format("{} data is invalid. Preserve {} for recovery. {}", texts.kind,
                         texts.fileName, message);
    case PersonalizationStorageErrorCase::invalidLocation:
      return fmt::format("{} storage requires a local file URL.", texts.kind);
  }
  // Reached only for a value outside the five enumerators, which gives an empty description.
  return {};
}

}  // namespace quorvane
