#include "app/qt/UnavailableLiveLayers.h"

#include <unistd.h>
#include <stdexcept>
#include <string>

namespace quorvane {
namespace {

class UnavailableOutputOperatingSystem final : public OutputOperatingSystem {
 public:
  explicit UnavailableOutputOperatingSystem(std::shared_ptr<platform::Pasteboard> pasteboard)
      : pasteboard_(std::move(pasteboard)) {}

  std::optional<TextOutputTarget> captureTarget() override { return std::nullopt; }
  bool isAccessibilityTrusted() override { return false; }
  bool isCurrentTarget(const TextOutputTarget&) override { return false; }
  std::optional<bool> isSecure(const TextOutputTarget&) override { return std::nullopt; }
  bool hasHeldModifiers() override { return false; }
  bool canSetSelectedText(const TextOutputTarget&) override { return false; }
  bool setSelectedText(const std::string&, const TextOutputTarget&) override { return false; }
  std::optional<ClipboardSnapshot> snapshotClipboard() override { return std::nullopt; }
  std::int64_t replaceClipboard(const std::string& text) override {
    if (pasteboard_) pasteboard_->writeText(text);
    return ++changeCount_;
  }
  std::int64_t clipboardChangeCount() override { return changeCount_; }
  void restoreClipboard(const ClipboardSnapshot&) override {}
  bool dispatchPaste() override { return false; }
  std::int32_t ownProcessIdentifier() override { return static_cast<std::int32_t>(getpid()); }

 private:
  std::shared_ptr<platform::Pasteboard> pasteboard_;
  std::int64_t changeCount_ = 0;
};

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

std::shared_ptr<OutputOperatingSystem> makeUnavailableOutputOperatingSystem(
    std::shared_ptr<platform::Pasteboard> pasteboard) {
  return std::make_shared<UnavailableOutputOperatingSystem>(std::move(pasteboard));
}

std::shared_ptr<DaziviziDriver> makeUnavailableDaziviziDriver() {
  return std::make_shared<UnavailableDaziviziDriver>();
}

}  // namespace quorvane
