#pragma once

#include "platform/foundation/Published.h"
#include "platform/foundation/Uuid.h"

namespace quorvane {

// What the dictionary and snippet editors share: a revision that every stored change renews,
// which ends the undo offer of both editors, and a lifetime that closing the Settings window
// renews, so that a deletion still running at that moment cannot be undone afterwards either.
// Main-thread object.
class PersonalizationEditingSession final {
 public:
  PersonalizationEditingSession();
  PersonalizationEditingSession(const PersonalizationEditingSession&) = delete;
  PersonalizationEditingSession& operator=(const PersonalizationEditingSession&) = delete;

  const platform::Uuid& revision() const { return revision_.get(); }
  const platform::Uuid& lifetime() const { return lifetime_; }
  platform::PublishedView<platform::Uuid> revisionPublisher() {
    return platform::PublishedView<platform::Uuid>(revision_);
  }

  // A change was stored: a new revision.
  void mutated();
  // The Settings window closed: a new lifetime first, then a new revision.
  void close();

 private:
  platform::Published<platform::Uuid> revision_;
  platform::Uuid lifetime_;
};

}  // namespace quorvane
