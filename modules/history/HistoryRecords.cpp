// The history's value types: records, delivery results and errors.

#include <fmt/format.h>

#include "modules/history/HistoryStore.h"

namespace quorvane {

namespace {

// Pairs each delivery result with the text stored in the delivery_result column; rawValue and
// deliveryResult both read this one table.
struct DeliveryResultCase {
  HistoryStore::DeliveryResult value;
  std::string_view rawValue;
};

constexpr std::array<DeliveryResultCase, 5> deliveryResultCases{{
    {HistoryStore::DeliveryResult::inserted, "inserted"},
    {HistoryStore::DeliveryResult::pasteDispatched, "pasteDispatched"},
    {HistoryStore::DeliveryResult::copied, "copied"},
    {HistoryStore::DeliveryResult::failed, "failed"},
    {HistoryStore::DeliveryResult::cancelled, "cancelled"},
}};

}  // namespace

// Linear search of the table; a value not in it gives an empty view.
std::string_view HistoryStore::rawValue(DeliveryResult result) {
  for (const auto& c : deliveryResultCases) {
    if (c.value == result) return c.rawValue;
  }
  return {};
}

// Inverse of rawValue by exact, case-sensitive match, so "Inserted" gives nullopt, which row
// decoding treats as an invalid row.
std::optional<HistoryStore::DeliveryResult> HistoryStore::deliveryResult(std::string_view text) {
  for (const auto& c : deliveryResultCases) {
    if (c.rawValue == text) return c.value;
  }
  return std::nullopt;
}

// Takes each string by value and moves it into its field, so callers passing temporaries avoid a
// copy.
HistoryStore::Draft::Draft(platform::Uuid id, Timestamp createdAt, std::string rawText,
                           std::string finalText, std::optional<std::string> applicationName,
                           std::optional<std::string> bundleIdentifier,
                           std::optional<std::string> language, double duration, std::string mode,
                           DeliveryResult deliveryResult,
                           std::optional<std::string> recordingFilename,
                           std::optional<platform::Uuid> retryOf,
                           std::optional<std::string> failureSummary)
    : id(id),
      createdAt(createdAt),
      rawText(std::move(rawText)),
      finalText(std::move(finalText)),
      applicationName(std::move(applicationName)),
      bundleIdentifier(std::move(bundleIdentifier)),
      language(std::move(language)),
      duration(duration),
      mode(std::move(mode)),
      deliveryResult(deliveryResult),
      recordingFilename(std::move(recordingFilename)),
      retryOf(retryOf),
      failureSummary(std::move(failureSummary)) {}

// The description is built once here, and only the fields its case uses matter; the factories pass
// zero or empty for the rest. E.g. storage("Save entry", 19) describes itself as "[History] Save
// entry failed (code 19)."
HistoryStore::Error::Error(Case kind, std::string operation, std::int32_t code,
                           std::int64_t version)
    : case_(kind), operation_(std::move(operation)), code_(code), version_(version) {
  switch (case_) {
    case Case::storage:
      description_ = fmt::format("[History] {} failed (code {}).", operation_, code_);
      break;
    case Case::unsupportedSchema:
      description_ = fmt::format(
          "[History] Unsupported history schema {}. Existing history was preserved.", version_);
      break;
    case Case::invalidDatabase:
      description_ = "[History] History database is invalid. Existing history was preserved.";
      break;
    case Case::invalidDraft:
      description_ = "[History] History entry contains invalid metadata.";
      break;
  }
}

HistoryStore::Error HistoryStore::Error::storage(std::string operation, std::int32_t code) {
  return Error(Case::storage, std::move(operation), code, 0);
}

HistoryStore::Error HistoryStore::Error::unsupportedSchema(std::int64_t version) {
  return Error(Case::unsupportedSchema, {}, 0, version);
}

HistoryStore::Error HistoryStore::Error::invalidDatabase() {
  return Error(Case::invalidDatabase, {}, 0, 0);
}

HistoryStore::Error HistoryStore::Error::invalidDraft() {
  return Error(Case::invalidDraft, {}, 0, 0);
}

// An absent name passes, since a draft need not have a recording. A present name must be
// non-empty, must not be "." or "..", and must contain no slash, backslash or NUL; the three-byte
// view puts the NUL into the set, where a plain C string would end before it.
bool HistoryStore::isAcceptableRecordingFilename(const std::optional<std::string>& name) {
  if (!name) return true;
  if (name->empty() || *name == "." || *name == "..") return false;
  return name->find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

}  // namespace quorvane
