#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace quorvane {

// Where the overlay panel sits above the bottom of the screen (nested in the controller as
// DictationFeedbackController::Position).
enum class FeedbackPosition { bottom, raised, high };

inline constexpr std::array<FeedbackPosition, 3> kAllFeedbackPositions{
    FeedbackPosition::bottom, FeedbackPosition::raised, FeedbackPosition::high};

// "bottom", "raised", "high".
std::string_view rawValue(FeedbackPosition position);
// No value for any text but the three raw values.
std::optional<FeedbackPosition> feedbackPosition(std::string_view rawValue);

}  // namespace quorvane
