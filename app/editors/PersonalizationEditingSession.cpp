#include "app/editors/PersonalizationEditingSession.h"

namespace quorvane {

PersonalizationEditingSession::PersonalizationEditingSession()
    : revision_(platform::Uuid::random()), lifetime_(platform::Uuid::random()) {}

void PersonalizationEditingSession::mutated() {
  revision_.set(platform::Uuid::random());
}

void PersonalizationEditingSession::close() {
  // The new lifetime comes first: a deletion that completes after this sees it and keeps no
  // undo record.
  lifetime_ = platform::Uuid::random();
  mutated();
}

}  // namespace quorvane
