/*
 * Writes an entry's final text to the pasteboard and maps success or refusal onto the copied
 * notice or the error line.
 */
#include "app/history/TranscriptCopy.h"

namespace quorvane {

std::expected<std::string, std::string> copyTranscript(platform::Pasteboard& pasteboard,
                                                       const HistoryStore::Entry& entry) {
  if (!pasteboard.writeText(entry.finalText())) {
    return std::unexpected(std::string(transcriptCopyFailedMessage));
  }
  return std::string(transcriptCopiedNotice);
}

}  // namespace quorvane
