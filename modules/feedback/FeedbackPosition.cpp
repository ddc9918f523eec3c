/*
 * Maps each overlay position to its stored text, and maps text back by scanning all three
 * positions.
 */
#include "modules/feedback/FeedbackPosition.h"

namespace quorvane {

std::string_view rawValue(FeedbackPosition position) {
  switch (position) {
    case FeedbackPosition::bottom:
      return "bottom";
    case FeedbackPosition::raised:
      return "raised";
    case FeedbackPosition::high:
      return "high";
  }
  // A value outside the enum reads as "bottom".
  return "bottom";
}

std::optional<FeedbackPosition> feedbackPosition(std::string_view text) {
  for (auto position : kAllFeedbackPositions) {
    if (rawValue(position) == text) return position;
  }
  // Any other text gives none, including differently cased words.
  return std::nullopt;
}

}  // namespace quorvane
