#pragma once

#include <QObject>
#include <QPointer>

#include "modules/feedback/FeedbackAnnouncing.h"

namespace quorvane {

// Speaks a text through the accessibility bridge as a polite announcement, on behalf of `source`
// (the overlay panel). Qt releases before 6.8 have no announcement event; there the text goes to
// the log instead, so that what would have been announced can still be followed.
class QtAccessibilityAnnouncementAdapter final : public FeedbackAnnouncing {
 public:
  explicit QtAccessibilityAnnouncementAdapter(QObject* source);
  void announce(const std::string& text) override;

 private:
  QPointer<QObject> source_;
};

}  // namespace quorvane
