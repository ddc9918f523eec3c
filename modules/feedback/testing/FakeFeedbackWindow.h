/*
 * Test double for the feedback window: each show, update and hide call is appended to calls as a
 * Call, in call order, and count and lastPresentation read that list back. Only show records a
 * position; update records neither position nor animation, and hide records no presentation.
 */
#pragma once

#include <optional>
#include <vector>

#include "modules/feedback/FeedbackWindowAdapting.h"

namespace quorvane::testing {

// Records every call the controller makes on its window.
class FakeFeedbackWindow final : public FeedbackWindowAdapting {
 public:
  enum class Kind { show, update, hide };
  struct Call {
    Kind kind;
    std::optional<FeedbackPresentation> presentation;
    std::optional<FeedbackPosition> position;
    bool animated = false;
  };

  void show(const FeedbackPresentation& presentation, FeedbackPosition position,
            bool animated) override {
    calls.push_back({Kind::show, presentation, position, animated});
  }
  void update(const FeedbackPresentation& presentation) override {
    calls.push_back({Kind::update, presentation, std::nullopt, false});
  }
  void hide(bool animated) override {
    calls.push_back({Kind::hide, std::nullopt, std::nullopt, animated});
  }

  std::size_t count(Kind kind) const {
    std::size_t n = 0;
    for (const auto& call : calls) n += call.kind == kind ? 1 : 0;
    return n;
  }
  // The presentation of the last show or update.
  std::optional<FeedbackPresentation> lastPresentation() const {
    // Walks newest first and skips hide calls, which carry no presentation, so a show or update
    // followed by a hide is still returned.
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->presentation) return it->presentation;
    }
    return std::nullopt;
  }

  std::vector<Call> calls;
};

}  // namespace quorvane::testing
