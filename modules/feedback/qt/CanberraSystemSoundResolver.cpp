/*
 * Turns theme sound names into playable resources that all share one libcanberra context. The
 * resolver creates the context once, in its constructor. Each resource it hands out holds a shared
 * pointer to the same Context, so the libcanberra handle is destroyed only after the resolver and
 * every resource are gone. Playing sends the name as the event id with the "event" media role. It
 * reports success only when libcanberra returns CA_SUCCESS.
 */
#include "modules/feedback/qt/CanberraSystemSoundResolver.h"

#include <canberra.h>

namespace quorvane {

// Shared owner of the libcanberra handle. The handle stays null when creation fails, so the
// destructor skips the destroy call.
struct CanberraSystemSoundResolver::Context {
  ca_context* handle = nullptr;
  ~Context() {
    if (handle) ca_context_destroy(handle);
  }
};

namespace {

class CanberraSystemSound final : public FeedbackSystemSoundResource {
 public:
  CanberraSystemSound(std::shared_ptr<CanberraSystemSoundResolver::Context> context,
                      std::string name)
      : context_(std::move(context)), name_(std::move(name)) {}

  bool play() override {
    return ca_context_play(context_->handle, 0, CA_PROP_EVENT_ID, name_.c_str(), CA_PROP_MEDIA_ROLE,
                           "event", nullptr) == CA_SUCCESS;
  }

 private:
  std::shared_ptr<CanberraSystemSoundResolver::Context> context_;
  std::string name_;
};

}  // namespace

CanberraSystemSoundResolver::CanberraSystemSoundResolver() {
  auto context = std::make_shared<Context>();
  // On failure context_ stays empty, and sound() then returns null for every name.
  if (ca_context_create(&context->handle) != CA_SUCCESS) return;
  ca_context_change_props(context->handle, CA_PROP_APPLICATION_NAME, "Quorvane",
                          CA_PROP_APPLICATION_ID, "com.velloran.Quorvane", nullptr);
  // Stored only after creation succeeded.
  context_ = std::move(context);
}

CanberraSystemSoundResolver::~CanberraSystemSoundResolver() = default;

std::shared_ptr<FeedbackSystemSoundResource> CanberraSystemSoundResolver::sound(
    const std::string& name) {
  if (!context_ || name.empty()) return nullptr;
  // Each call makes a new resource over the one shared context. The name is not checked against
  // the theme here, so an unknown name fails only when played.
  return std::make_shared<CanberraSystemSound>(context_, name);
}

// Pairs the theme resolver with a reporter for sounds that fail to play.
std::shared_ptr<SystemFeedbackSoundAdapter> makeSystemFeedbackSoundAdapter() {
  return std::make_shared<SystemFeedbackSoundAdapter>(
      std::make_shared<CanberraSystemSoundResolver>(),
      std::make_shared<LoggerSoundFailureReporter>());
}

}  // namespace quorvane
