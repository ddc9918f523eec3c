#pragma once

namespace quorvane {

// Whether the overlay is to stand still. Read anew at every use.
class FeedbackReducedMotionProviding {
 public:
  virtual ~FeedbackReducedMotionProviding() = default;
  virtual bool isEnabled() const = 0;
};

// Answers the value it was made with, whatever the desktop says.
class FixedReducedMotionProvider final : public FeedbackReducedMotionProviding {
 public:
  explicit FixedReducedMotionProvider(bool isEnabled) : isEnabled_(isEnabled) {}
  bool isEnabled() const override { return isEnabled_; }

 private:
  bool isEnabled_;
};

}  // namespace quorvane
