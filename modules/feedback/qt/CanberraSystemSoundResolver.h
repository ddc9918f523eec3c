#pragma once

#include <memory>
#include <string>

#include "modules/feedback/SystemFeedbackSoundAdapter.h"

namespace quorvane {

// Named sounds of the freedesktop sound theme, played through libcanberra. A name the theme does
// not have fails to play; with no sound server every sound fails to play.
class CanberraSystemSoundResolver final : public FeedbackSystemSoundResolving {
 public:
  CanberraSystemSoundResolver();
  ~CanberraSystemSoundResolver() override;
  CanberraSystemSoundResolver(const CanberraSystemSoundResolver&) = delete;
  CanberraSystemSoundResolver& operator=(const CanberraSystemSoundResolver&) = delete;

  // None when no sound context could be made or the name is empty.
  std::shared_ptr<FeedbackSystemSoundResource> sound(const std::string& name) override;

  struct Context;

 private:
  std::shared_ptr<Context> context_;
};

// The default live sound player: theme sounds, failures logged once per name.
std::shared_ptr<SystemFeedbackSoundAdapter> makeSystemFeedbackSoundAdapter();

}  // namespace quorvane
