/*
 * Supplies the default model storage, the data folder that platform::AppPaths reads from the
 * environment, and the two-argument create, which pairs it with defaultModelName.
 */
#include "modules/transcriber/DaziviziTranscriber.h"
#include "platform/foundation/AppPaths.h"

namespace quorvane {

std::filesystem::path DaziviziTranscriber::defaultModelStorage() {
  return platform::AppPaths::fromEnvironment().dataFolder();
}

std::shared_ptr<DaziviziTranscriber> DaziviziTranscriber::create(
    platform::TaskEnvironment environment, std::shared_ptr<DaziviziDriver> driver) {
  return create(std::move(environment), std::move(driver), defaultModelName(),
                defaultModelStorage());
}

}  // namespace quorvane
