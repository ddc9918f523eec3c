#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Logger.h"

namespace deriviz {

// The engine's one shared, leveled logger. A message is emitted when its level is at least the
// current level: to the host's callback when one is installed, else to the system log
// (subsystem "com.deriviz.derivizcore", category "Deriviz"). The level and the callback may be
// read and changed from any thread.
class Logging {
 public:
  enum class LogLevel : int { debug = 1, info = 2, error = 3, none = 4 };
  // The level of a raw value 1 to 4; absent for any other.
  static std::optional<LogLevel> logLevel(int rawValue);
  // Asked of the current level: whether a message of `level` is emitted.
  static bool shouldLog(LogLevel current, LogLevel level) {
    return static_cast<int>(level) >= static_cast<int>(current);
  }

  // The system log type a message is written with.
  enum class LogType { debug, info, error };

  using Callback = std::function<void(const std::string& message)>;

  // One item of a message, rendered as its ordinary textual description: texts unchanged, whole
  // numbers in decimal, floating-point numbers in their shortest form (1.0, 0.25), Booleans as
  // "true" or "false".
  class Item {
   public:
    Item(std::string_view text) : text_(text) {}
    Item(const char* text) : text_(text) {}
    Item(const std::string& text) : text_(text) {}
    Item(char character) : text_(1, character) {}
    Item(bool value) : text_(value ? "true" : "false") {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) Item(T value)
        : text_(std::to_string(value)) {}
    Item(double value);
    Item(float value);

    const std::string& text() const { return text_; }

   private:
    std::string text_;
  };

  static Logging& shared();

  Logging(const Logging&) = delete;
  Logging& operator=(const Logging&) = delete;

  LogLevel logLevel() const { return logLevel_.load(std::memory_order_acquire); }
  void setLogLevel(LogLevel level) { logLevel_.store(level, std::memory_order_release); }

  // Absent (an empty function) when none is installed. Installing none removes the callback.
  Callback loggingCallback() const;
  void setLoggingCallback(Callback callback);

  // Assembles the message (the items joined by `separator`; the terminator is not part of it)
  // and emits it, without testing the level.
  void log(std::initializer_list<Item> items, std::string_view separator = " ",
           std::string_view terminator = "\n", LogType type = LogType::info) const;

  // Level-gated entry points.
  static void debug(std::initializer_list<Item> items, std::string_view separator = " ",
                    std::string_view terminator = "\n");
  static void info(std::initializer_list<Item> items, std::string_view separator = " ",
                   std::string_view terminator = "\n");
  static void error(std::initializer_list<Item> items, std::string_view separator = " ",
                    std::string_view terminator = "\n");
  static void debug(std::string_view message) { debug({Item(message)}); }
  static void info(std::string_view message) { info({Item(message)}); }
  static void error(std::string_view message) { error({Item(message)}); }

  // "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%" of the time in milliseconds, the runs, the
  // time per run (0 without runs) and the share of `fullPipelineDuration` (milliseconds).
  static std::string formatTimeWithPercentage(double time, double runs,
                                              double fullPipelineDuration);
  // One debug line: message + " - Memory usage: " + mebibytes + " MB". Measures even when the
  // level drops the line.
  static void logCurrentMemoryUsage(std::string_view message);
  // The resident memory of the process in whole mebibytes; 0 when it cannot be measured.
  static std::uint64_t getMemoryUsage();
  // Whole mebibytes of a resident size in bytes; 0 for a failed measurement.
  static std::uint64_t mebibytes(std::optional<std::uint64_t> residentBytes);

 private:
  Logging();
  static void gated(LogLevel level, LogType type, std::initializer_list<Item> items,
                    std::string_view separator, std::string_view terminator);

  std::atomic<LogLevel> logLevel_{LogLevel::none};
  mutable std::mutex callbackMutex_;
  std::shared_ptr<const Callback> loggingCallback_;
  platform::Logger logger_;
};

void logCurrentMemoryUsage(std::string_view message);
std::uint64_t getMemoryUsage();

}  // namespace deriviz
