#pragma once

#include <optional>
#include <string>

namespace quorvane {

// What the overlay shows: made by the feedback controller, published by the view model and drawn
// by the overlay card.
struct FeedbackPresentation {
  FeedbackPresentation(std::string text, std::optional<std::string> elapsedText, double level,
                       std::string accessibilityLabel)
      : text(std::move(text)),
        elapsedText(std::move(elapsedText)),
        level(level),
        accessibilityLabel(std::move(accessibilityLabel)) {}

  std::string text;
  std::optional<std::string> elapsedText;
  double level = 0;
  std::string accessibilityLabel;
  std::optional<std::string> notice;

  friend bool operator==(const FeedbackPresentation&, const FeedbackPresentation&) = default;
};

}  // namespace quorvane
