#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dictation/DictationConfiguration.h"
#include "app/dictation/EscapeMonitorCallbacks.h"
#include "modules/output/TextOutput.h"
#include "modules/settings/SettingsStore.h"

namespace quorvane::testing {

inline DictationConfiguration makeConfiguration(std::string inputDeviceUID = "system-default") {
  return DictationConfiguration(SettingsStore::ShortcutPreset::fn, std::move(inputDeviceUID),
                                SettingsStore::Language::english,
                                SettingsStore::OutputMode::automatic,
                                SettingsStore::RetentionPolicy::keep);
}

inline TextOutput::Target makeTarget(std::string applicationName) {
  return TextOutput::Target(42, "org.example.editor", std::move(applicationName), nullptr,
                            std::nullopt, 42);
}

// Escape watches as the application installs them, with a shared log of what happened in which
// order. pressEscape() runs the handlers of the watches still installed; handler(i) hands out
// the i-th handler ever installed, for events that arrive after their watch was removed.
class FakeEscapeMonitors {
 public:
  explicit FakeEscapeMonitors(std::shared_ptr<std::vector<std::string>> events = nullptr)
      : events_(events ? std::move(events) : std::make_shared<std::vector<std::string>>()) {}

  InstallEscapeMonitor install() {
    return [this](std::function<void()> handler) -> EscapeMonitorToken {
      ++installCalls;
      handlers_.push_back(handler);
      if (duringInstall) std::exchange(duringInstall, nullptr)();
      if (failInstall) {
        events_->push_back("install failed");
        return nullptr;
      }
      auto token = std::make_shared<int>(static_cast<int>(handlers_.size()));
      live_[token.get()] = handler;
      events_->push_back("install");
      return token;
    };
  }

  RemoveEscapeMonitor remove() {
    return [this](EscapeMonitorToken token) {
      ++removeCalls;
      live_.erase(token.get());
      events_->push_back("remove");
    };
  }

  void pressEscape() {
    auto handlers = live_;
    for (auto& [token, handler] : handlers) handler();
  }
  std::function<void()> handler(std::size_t index) const { return handlers_.at(index); }
  std::size_t liveCount() const { return live_.size(); }
  std::vector<std::string>& events() { return *events_; }

  bool failInstall = false;
  // Runs inside the next installation, before it answers.
  std::function<void()> duringInstall;
  int installCalls = 0;
  int removeCalls = 0;

 private:
  std::shared_ptr<std::vector<std::string>> events_;
  std::vector<std::function<void()>> handlers_;
  std::map<const void*, std::function<void()>> live_;
};

}  // namespace quorvane::testing
