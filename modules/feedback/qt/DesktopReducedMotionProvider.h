#pragma once

#include "modules/feedback/FeedbackReducedMotionProviding.h"

namespace quorvane {

// The desktop's reduce-motion setting: animations switched off in the desktop's interface settings
// ("enable-animations" of org.gnome.desktop.interface, which GNOME, Cinnamon, Budgie and others
// share). Read at every call, so a change takes effect at the next use. Desktops without that
// setting allow motion.
class DesktopReducedMotionProvider final : public FeedbackReducedMotionProviding {
 public:
  DesktopReducedMotionProvider();
  ~DesktopReducedMotionProvider() override;
  DesktopReducedMotionProvider(const DesktopReducedMotionProvider&) = delete;
  DesktopReducedMotionProvider& operator=(const DesktopReducedMotionProvider&) = delete;

  bool isEnabled() const override;

 private:
  void* settings_ = nullptr;  // GSettings*, when the schema is installed
};

}  // namespace quorvane
