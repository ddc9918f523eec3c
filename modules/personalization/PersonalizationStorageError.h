#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane {

// The words that make one store's storage errors its own, e.g. the dictionary's "Dictionary",
// "Dictionary" and "dictionary.json", the snippets' "Snippets", "Snippet" and "snippets.json".
struct PersonalizationStorageTexts {
  // Opens the description of loadFailed.
  std::string_view collection;
  // Opens the descriptions of the other cases.
  std::string_view kind;
  // The document's file name.
  std::string_view fileName;
};

enum class PersonalizationStorageErrorCase {
  loadFailed,
  saveFailed,
  unsupportedVersion,
  invalidDocument,
  invalidLocation
};

// The user-facing description of a storage error of the store with `texts`.
std::string personalizationStorageErrorDescription(const PersonalizationStorageTexts& texts,
                                                   PersonalizationStorageErrorCase kind,
                                                   const std::string& message,
                                                   std::int64_t version);

// Why a personalization document could not be read or written. Every store has a type of its own
// (`Traits` gives its `storageTexts`), so that a store passes on only its own errors and wraps any
// other, another store's included.
template <class Traits>
class PersonalizationStorageError : public std::exception {
 public:
  using Case = PersonalizationStorageErrorCase;

  static PersonalizationStorageError loadFailed(std::string message) {
    return PersonalizationStorageError(Case::loadFailed, std::move(message), 0);
  }
  static PersonalizationStorageError saveFailed(std::string message) {
    return PersonalizationStorageError(Case::saveFailed, std::move(message), 0);
  }
  static PersonalizationStorageError unsupportedVersion(std::int64_t version) {
    return PersonalizationStorageError(Case::unsupportedVersion, {}, version);
  }
  static PersonalizationStorageError invalidDocument(std::string message) {
    return PersonalizationStorageError(Case::invalidDocument, std::move(message), 0);
  }
  static PersonalizationStorageError invalidLocation() {
    return PersonalizationStorageError(Case::invalidLocation, {}, 0);
  }

  Case kind() const { return case_; }
  // The underlying failure's description (loadFailed, saveFailed, invalidDocument).
  const std::string& message() const { return message_; }
  // The document's version (unsupportedVersion).
  std::int64_t version() const { return version_; }
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  PersonalizationStorageError(Case kind, std::string message, std::int64_t version)
      : case_(kind),
        message_(std::move(message)),
        version_(version),
        description_(personalizationStorageErrorDescription(Traits::storageTexts, case_, message_,
                                                            version_)) {}

  Case case_;
  std::string message_;
  std::int64_t version_ = 0;
  std::string description_;
};

}  // namespace quorvane
