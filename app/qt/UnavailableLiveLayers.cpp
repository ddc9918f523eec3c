/*
 * Supplies a DaziviziDriver whose model load and transcription both throw std::runtime_error
 * carrying unavailableEngineMessage, so callers see that text as the failure.
 */
#include "app/qt/UnavailableLiveLayers.h"

#include <stdexcept>
#include <string>

namespace quorvane {
namespace {

class UnavailableDaziviziDriver final : public DaziviziDriver {
 public:
  void loadModel(const std::string&, const std::filesystem::path&) override {
    throw std::runtime_error(std::string(unavailableEngineMessage));
  }
  std::string transcribe(const std::filesystem::path&, const std::optional<std::string>&,
                         const std::optional<std::string>&, std::stop_token) override {
    throw std::runtime_error(std::string(unavailableEngineMessage));
  }
};

}  // namespace

// Each call makes a new instance; it holds no state.
std::shared_ptr<DaziviziDriver> makeUnavailableDaziviziDriver() {
  return std::make_shared<UnavailableDaziviziDriver>();
}

}  // namespace quorvane
