#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "modules/history/HistoryStore.h"
#include "platform/foundation/Pasteboard.h"

namespace quorvane {

// The History window's Copy: the entry's final text, unchanged, replaces the clipboard's
// contents. Returns the notice to show, or the error line when the clipboard refused the text;
// a refused copy leaves the clipboard as it was.
std::expected<std::string, std::string> copyTranscript(platform::Pasteboard& pasteboard,
                                                       const HistoryStore::Entry& entry);

inline constexpr std::string_view transcriptCopiedNotice = "Copied transcript.";
inline constexpr std::string_view transcriptCopyFailedMessage =
    "Could not copy the transcript. Try again.";

}  // namespace quorvane
