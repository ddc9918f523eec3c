/*
 * Test helper that, for as long as it lives, sets the shared engine logger's level and collects
 * every emitted line into a mutex-guarded list that tests can read from any thread.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/dazivizi/utilities/Logging.h"

namespace dazivizi::testing {

// Captures what the engine logger emits at the given level, from any thread, while alive.
class EngineLogCapture {
 public:
  explicit EngineLogCapture(Logging::LogLevel level = Logging::LogLevel::debug) {
    Logging::shared().setLogLevel(level);
    Logging::shared().setLoggingCallback([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  // Detaches the callback, which captures this, before the members are destroyed; the level is set
  // to none, not back to whatever it was before.
  ~EngineLogCapture() {
    Logging::shared().setLoggingCallback({});
    Logging::shared().setLogLevel(Logging::LogLevel::none);
  }
  EngineLogCapture(const EngineLogCapture&) = delete;
  EngineLogCapture& operator=(const EngineLogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& line) const {
    std::lock_guard lock(mutex_);
    for (const auto& each : lines_) {
      if (each == line) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace dazivizi::testing
