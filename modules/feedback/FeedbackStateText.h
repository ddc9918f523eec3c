#pragma once

#include <string_view>

namespace quorvane {

// The words the overlay shows for each phase of a dictation. The card and its timeline recognise
// the listening and processing states by their text, so every reader takes the words from here.
struct FeedbackStateText {
  static constexpr std::string_view listening = "Listening";
  static constexpr std::string_view processing = "Processing";
  // The recording is done, but the speech model is still being downloaded or loaded; short
  // enough for the card.
  static constexpr std::string_view waitingForModel = "Awaiting model";
  static constexpr std::string_view inserted = "Inserted";
  static constexpr std::string_view copied = "Copied";
  static constexpr std::string_view cancelled = "Cancelled";
  static constexpr std::string_view failed = "Failed";
};

}  // namespace quorvane
