/*
 * Turns a HistoryViewModel into the plain values the History window draws. presentation() copies
 * the search text, notices and selection, and builds one list row per loaded entry through
 * historyRows(). It also picks the list status line, and fills the detail pane and the deletion
 * prompt only when the model has a selected entry or a pending deletion. Delete All and the
 * entry's delete and retry controls all turn off while model.isRetrying() is true. The caller
 * supplies the date formatting, so no locale handling happens here.
 */
#include "app/history/HistoryWindowPresentation.h"

#include <fmt/format.h>

namespace quorvane {

namespace texts = history_window_texts;

namespace {

std::string text(std::string_view value) {
  return std::string(value);
}

// Retry needs a recording, no retry in progress and saving turned on. So with a recording kept but
// saving off, the Reveal and Play row still shows while retry stays disabled. An entry without a
// language reads "Automatic".
HistoryEntryDetail detail(const HistoryViewModel& model, const HistoryStore::Entry& entry) {
  HistoryEntryDetail shown;
  shown.id = entry.id();
  shown.finalText = entry.finalText();
  shown.result = resultTitle(entry);
  shown.duration = durationText(entry.duration());
  shown.language = entry.language().value_or("Automatic");
  shown.failureSummary = entry.failureSummary();
  shown.rawText = entry.rawText();
  shown.recordingAvailable = model.audioURL(entry).has_value();
  shown.deleteEnabled = !model.isRetrying();
  shown.retryEnabled = shown.recordingAvailable && !model.isRetrying() && model.storageEnabled();
  shown.retryTitle = text(model.isRetrying() ? texts::retrying : texts::retry);
  return shown;
}

}  // namespace

std::string resultTitle(const HistoryStore::Entry& entry) {
  if (entry.retryOf()) return "Retry — ready to copy";
  switch (entry.deliveryResult()) {
    case HistoryStore::DeliveryResult::inserted:
      return "Inserted";
    case HistoryStore::DeliveryResult::pasteDispatched:
      return "Paste sent";
    case HistoryStore::DeliveryResult::copied:
      return "Copied to clipboard";
    case HistoryStore::DeliveryResult::failed:
      return "Delivery failed";
    case HistoryStore::DeliveryResult::cancelled:
      return "Cancelled";
  }
  // Reached only when the delivery result holds a value outside the listed cases; it then reads as
  // a failure.
  return "Delivery failed";
}

std::string durationText(double seconds) {
  // fmt rounds to one decimal, so 12.34 gives "12.3 seconds" and 0.06 gives "0.1 seconds".
  return fmt::format("{:.1f} seconds", seconds);
}

std::vector<HistoryWindowRow> historyRows(const std::vector<HistoryStore::Entry>& entries,
                                          const HistoryDateFormatter& formatDate) {
  std::vector<HistoryWindowRow> rows;
  rows.reserve(entries.size());
  for (const auto& entry : entries) {
    // An entry with no application name gets the fallback text, giving a caption such as
    // "Application unavailable · " followed by the formatted date.
    rows.push_back({entry.id(), entry.finalText(),
                    entry.applicationName().value_or(text(texts::applicationUnavailable)) + " · " +
                        formatDate(entry.createdAt())});
  }
  return rows;
}

HistoryWindowPresentation presentation(const HistoryViewModel& model,
                                       const HistoryDateFormatter& formatDate) {
  HistoryWindowPresentation shown;
  shown.searchText = model.searchText();
  shown.deleteAllEnabled = !model.isRetrying();
  if (!model.storageEnabled()) shown.savingOffNotice = text(texts::savingOff);
  shown.errorMessage = model.errorMessage();
  shown.notice = model.notice();
  shown.rows = historyRows(model.entries(), formatDate);
  shown.selectedID = model.selectedID();
  shown.isLoading = model.isLoading();
  // Loading takes precedence over no-matches, so an empty list still shows the loading line. With
  // entries present and no load running, listStatus stays empty.
  if (model.isLoading()) {
    shown.listStatus = text(texts::loading);
  } else if (model.entries().empty()) {
    shown.listStatus = text(texts::noMatches);
  }
  shown.showsLoadMore = model.hasMore();
  // The button stays visible while more entries exist, but it is disabled for as long as a load is
  // running.
  shown.loadMoreEnabled = !model.isLoading();
  if (const auto* entry = model.selectedEntry()) shown.detail = detail(model, *entry);
  if (const auto& pending = model.pendingDeletion()) {
    // Only the title depends on whether the pending deletion covers all entries; the message is
    // the same for both.
    shown.deletionPrompt = HistoryDeletionPrompt{
        text(pending->isAll() ? texts::deleteAllTitle : texts::deleteOneTitle),
        text(texts::deleteMessage)};
  }
  return shown;
}

}  // namespace quorvane
