#include "engine/dazivizi/utilities/Logging.h"

#include "engine/deriviz-core/TextDescription.h"

#include "engine/dazivizi/core/Constants.h"

namespace dazivizi {

namespace {

const platform::Signposter& componentSignposter(const char* category) {
  // Leaked on purpose: signposts may be emitted by threads still running at exit.
  return *new platform::Signposter(std::string(Constants::Logging::subsystem), category);
}

}  // namespace

const platform::Signposter& Logging::AudioEncoding::signposter() {
  static const platform::Signposter& instance = componentSignposter("AudioEncoding");
  return instance;
}

const platform::Signposter& Logging::FeatureExtractor::signposter() {
  static const platform::Signposter& instance = componentSignposter("FeatureExtractor");
  return instance;
}

const platform::Signposter& Logging::TranscribeTask::signposter() {
  static const platform::Signposter& instance = componentSignposter("TranscribeTask");
  return instance;
}

platform::SignpostInterval Logging::beginSignpost(std::string_view name,
                                                  const platform::Signposter& signposter) {
  return signposter.beginInterval(name);
}

void Logging::endSignpost(std::string_view /*name*/, platform::SignpostInterval& interval,
                          const platform::Signposter& /*signposter*/) {
  // The interval remembers its name and signposter; ending it twice is harmless.
  interval.end();
}

std::string Logging::formatTimestamp(float seconds) {
  return deriviz::description::cFormat("%.2f", static_cast<double>(seconds));
}

}  // namespace dazivizi
