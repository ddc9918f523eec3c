/*
 * Keeps at most one preparation token: begin refuses while one exists, complete clears only a
 * matching identifier, and cancel clears unconditionally.
 */
#include "app/dictation/DictationPreparation.h"

namespace quorvane {

std::optional<platform::Uuid> DictationPreparation::begin(DictationMode mode) {
  if (id_) return std::nullopt;
  id_ = platform::Uuid::random();
  mode_ = mode;
  return id_;
}

bool DictationPreparation::complete(const platform::Uuid& id) {
  if (!isCurrent(id)) return false;
  cancel();
  return true;
}

void DictationPreparation::cancel() {
  id_.reset();
  mode_.reset();
}

}  // namespace quorvane
