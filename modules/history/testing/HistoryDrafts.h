#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "modules/history/HistoryStore.h"
#include "platform/foundation/Uuid.h"

namespace quorvane::testing {

inline HistoryStore::Timestamp secondsSince1970(double seconds) {
  return HistoryStore::Timestamp(std::chrono::duration<double>(seconds));
}

// A recording's file name of the recorder's form, with a fresh identifier.
inline std::string makeRecordingFilename() {
  return "2026-01-02T03-04-05.678Z-" + platform::Uuid::random().uuidString() + ".wav";
}

// A complete draft with every optional field present.
inline HistoryStore::Draft makeDraft(double createdAt = 1'700'000'000.25,
                                     std::string finalText = "Hello world",
                                     platform::Uuid id = platform::Uuid::random()) {
  return HistoryStore::Draft(id, secondsSince1970(createdAt), "hello world", std::move(finalText),
                             "TextEdit", "com.apple.TextEdit", "en", 2.5, "pushToTalk",
                             HistoryStore::DeliveryResult::pasteDispatched, makeRecordingFilename(),
                             platform::Uuid::random(), "Pasted with Command-V.");
}

}  // namespace quorvane::testing
