#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/history/HistoryViewModel.h"
#include "modules/history/HistoryStore.h"
#include "platform/foundation/Uuid.h"

namespace quorvane {

// The History window's fixed texts.
namespace history_window_texts {
inline constexpr std::string_view title = "Quorvane History";
inline constexpr std::string_view searchPlaceholder = "Search transcripts or applications";
inline constexpr std::string_view refresh = "Refresh";
inline constexpr std::string_view deleteAll = "Delete All History…";
inline constexpr std::string_view savingOff =
    "Saving history is off. Existing entries remain available. Enable it in Settings to save new "
    "dictations or retries.";
inline constexpr std::string_view footer =
    "Stored locally. History is not encrypted separately from your user account and disk "
    "protection.";
inline constexpr std::string_view loading = "Loading history…";
inline constexpr std::string_view noMatches = "No matching history";
inline constexpr std::string_view loadMore = "Load 100 more";
inline constexpr std::string_view selectTranscript = "Select a transcript";
inline constexpr std::string_view resultLabel = "Result";
inline constexpr std::string_view durationLabel = "Duration";
inline constexpr std::string_view languageLabel = "Language";
inline constexpr std::string_view originalTranscript = "Original transcript";
inline constexpr std::string_view copy = "Copy";
inline constexpr std::string_view deleteEntry = "Delete…";
inline constexpr std::string_view reveal = "Reveal Recording";
inline constexpr std::string_view play = "Play";
inline constexpr std::string_view retry = "Retry Transcription";
inline constexpr std::string_view retrying = "Retrying…";
inline constexpr std::string_view recordingUnavailable =
    "Recording unavailable. Audio retention is controlled separately in Settings.";
inline constexpr std::string_view retriesNote =
    "Retries create new history and never insert into the previous application.";
inline constexpr std::string_view deleteAllTitle = "Delete all transcript history?";
inline constexpr std::string_view deleteOneTitle = "Delete this transcript?";
inline constexpr std::string_view deleteMessage =
    "This cannot be undone. Audio recordings are not deleted.";
inline constexpr std::string_view deleteConfirm = "Delete";
inline constexpr std::string_view applicationUnavailable = "Application unavailable";
}  // namespace history_window_texts

// One listed entry as its row shows it.
struct HistoryWindowRow {
  platform::Uuid id;
  std::string text;     // the final text; at most two lines of it are shown
  std::string caption;  // application · date and time
  friend bool operator==(const HistoryWindowRow&, const HistoryWindowRow&) = default;
};

// The selected entry as the detail pane shows it.
struct HistoryEntryDetail {
  platform::Uuid id;
  std::string finalText;
  std::string result;
  std::string duration;
  std::string language;
  std::optional<std::string> failureSummary;
  std::string rawText;
  bool recordingAvailable = false;  // the Reveal, Play and retry row; else the unavailable line
  bool deleteEnabled = false;
  bool retryEnabled = false;
  std::string retryTitle;
  friend bool operator==(const HistoryEntryDetail&, const HistoryEntryDetail&) = default;
};

// The delete confirmation while one is pending.
struct HistoryDeletionPrompt {
  std::string title;
  std::string message;
  friend bool operator==(const HistoryDeletionPrompt&, const HistoryDeletionPrompt&) = default;
};

// Everything the History window shows, decided from its model; the Qt window only draws it.
struct HistoryWindowPresentation {
  std::string searchText;
  bool deleteAllEnabled = true;
  std::optional<std::string> savingOffNotice;
  std::optional<std::string> errorMessage;
  std::optional<std::string> notice;
  std::vector<HistoryWindowRow> rows;
  std::optional<platform::Uuid> selectedID;
  bool isLoading = false;                 // the progress line under the list
  std::optional<std::string> listStatus;  // the loading or no-matches line
  bool showsLoadMore = false;
  bool loadMoreEnabled = false;
  std::optional<HistoryEntryDetail> detail;  // none: "Select a transcript"
  std::optional<HistoryDeletionPrompt> deletionPrompt;
};

// Creation time as a numeric date and a time in hours and minutes, in the user's locale.
using HistoryDateFormatter = std::function<std::string(HistoryStore::Timestamp)>;

HistoryWindowPresentation presentation(const HistoryViewModel& model,
                                       const HistoryDateFormatter& formatDate);

// The list rows of `entries`, in order.
std::vector<HistoryWindowRow> historyRows(const std::vector<HistoryStore::Entry>& entries,
                                          const HistoryDateFormatter& formatDate);
// The "Result" row: a retry reads as one whatever its delivery result.
std::string resultTitle(const HistoryStore::Entry& entry);
// Seconds with one decimal: "12.3 seconds".
std::string durationText(double seconds);

}  // namespace quorvane
