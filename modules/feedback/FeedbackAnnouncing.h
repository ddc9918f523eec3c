#pragma once

#include <string>

namespace quorvane {

// Speaks a text to assistive technologies.
class FeedbackAnnouncing {
 public:
  virtual ~FeedbackAnnouncing() = default;
  virtual void announce(const std::string& text) = 0;
};

class NoopFeedbackAnnouncer final : public FeedbackAnnouncing {
 public:
  void announce(const std::string&) override {}
};

}  // namespace quorvane
