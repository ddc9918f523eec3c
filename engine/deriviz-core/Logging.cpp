/*
 * Implements the engine's shared leveled logger. The static debug, info and error calls go through
 * gated, which reads the one instance's atomic level and calls log when the message passes. log
 * joins the items, takes a snapshot of the callback under callbackMutex_, and hands the text
 * either to that callback or to the platform logger. The memory helpers read the resident size
 * from procfs.
 */
#include "engine/deriviz-core/Logging.h"

#include <unistd.h>

#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "engine/deriviz-core/TextDescription.h"

namespace deriviz {

namespace {

// There are no application bundles here, so the engine logs under its own subsystem.
constexpr std::string_view kSubsystem = "com.deriviz.derivizcore";
constexpr std::string_view kCategory = "Deriviz";

// The return after the switch covers a value outside the three enumerators, which is then written
// at info.
platform::LogLevel systemLevel(Logging::LogType type) {
  switch (type) {
    case Logging::LogType::debug:
      return platform::LogLevel::debug;
    case Logging::LogType::info:
      return platform::LogLevel::info;
    case Logging::LogType::error:
      return platform::LogLevel::error;
  }
  return platform::LogLevel::info;
}

// Reads the second field of /proc/self/statm (resident pages) and scales it by the page size, e.g.
// 25600 pages × 4096 bytes = 104857600 bytes; an unreadable file or a failed sysconf gives absent.
std::optional<std::uint64_t> residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t sizePages = 0;
  std::uint64_t residentPages = 0;
  if (!(statm >> sizePages >> residentPages)) return std::nullopt;
  long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return std::nullopt;
  return residentPages * static_cast<std::uint64_t>(pageSize);
}

}  // namespace

Logging::Item::Item(double value) : text_(description::ofDouble(value)) {}
Logging::Item::Item(float value) : text_(description::ofFloat(value)) {}

std::optional<Logging::LogLevel> Logging::logLevel(int rawValue) {
  if (rawValue < 1 || rawValue > 4) return std::nullopt;
  return static_cast<LogLevel>(rawValue);
}

Logging::Logging() : logger_(std::string(kSubsystem), std::string(kCategory)) {}

Logging& Logging::shared() {
  // The instance is created on the first call, which the language makes thread-safe. It is never
  // deleted, so it is not destroyed at exit and other static destructors can still log.
  static Logging* instance = new Logging();  // lives for the whole process
  return *instance;
}

Logging::Callback Logging::loggingCallback() const {
  std::lock_guard lock(callbackMutex_);
  // Returns a copy of the function, so the caller can keep or call it after the lock is released
  // or the callback is replaced.
  return loggingCallback_ ? *loggingCallback_ : Callback();
}

void Logging::setLoggingCallback(Callback callback) {
  // An empty function is stored as null, so log falls back to the system logger.
  auto replacement = callback ? std::make_shared<const Callback>(std::move(callback)) : nullptr;
  std::shared_ptr<const Callback> previous;
  {
    std::lock_guard lock(callbackMutex_);
    previous = std::exchange(loggingCallback_, std::move(replacement));
  }
  // `previous` is released outside the lock: its captures may log on destruction.
}

void Logging::log(std::initializer_list<Item> items, std::string_view separator,
                  std::string_view /*terminator*/, LogType type) const {
  std::string message;
  bool first = true;
  for (const auto& item : items) {
    if (!first) message += separator;
    message += item.text();
    first = false;
  }
  // Holding this shared_ptr snapshot keeps the callback alive for the whole call, even if another
  // thread replaces it meanwhile.
  std::shared_ptr<const Callback> callback;
  {
    std::lock_guard lock(callbackMutex_);
    callback = loggingCallback_;
  }
  // Called outside the lock: callbacks may run on several threads at once and may replace
  // themselves.
  if (callback) {
    (*callback)(message);
    // With a callback installed the system log is not written, and the message type is not passed
    // on.
    return;
  }
  logger_.log(systemLevel(type), message);
}

void Logging::gated(LogLevel level, LogType type, std::initializer_list<Item> items,
                    std::string_view separator, std::string_view terminator) {
  Logging& logging = shared();
  // The level starts at none, so nothing passes until setLogLevel is called. With the level at
  // info, a debug message (1 < 2) is dropped and an error (3 ≥ 2) is emitted.
  if (!shouldLog(logging.logLevel(), level)) return;
  logging.log(items, separator, terminator, type);
}

void Logging::debug(std::initializer_list<Item> items, std::string_view separator,
                    std::string_view terminator) {
  gated(LogLevel::debug, LogType::debug, items, separator, terminator);
}

void Logging::info(std::initializer_list<Item> items, std::string_view separator,
                   std::string_view terminator) {
  gated(LogLevel::info, LogType::info, items, separator, terminator);
}

void Logging::error(std::initializer_list<Item> items, std::string_view separator,
                    std::string_view terminator) {
  gated(LogLevel::error, LogType::error, items, separator, terminator);
}

std::string Logging::formatTimeWithPercentage(double time, double runs,
                                              double fullPipelineDuration) {
  double milliseconds = time * 1000;
  double perRun = runs > 0 ? milliseconds / runs : 0;
  // Time is in seconds and the full duration is read as milliseconds: time 0.5, runs 4 and full
  // 1000 give 500 ms, 125 ms/run and 50%.
  double percentage = milliseconds / fullPipelineDuration * 100;
  return description::cFormat("%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%", milliseconds, runs,
                              perRun, percentage);
}

std::uint64_t Logging::mebibytes(std::optional<std::uint64_t> residentBytes) {
  if (!residentBytes) return 0;
  return *residentBytes / 1024 / 1024;
}

std::uint64_t Logging::getMemoryUsage() {
  return mebibytes(residentBytes());
}

void Logging::logCurrentMemoryUsage(std::string_view message) {
  std::uint64_t usage = getMemoryUsage();
  debug(fmt::format("{} - Memory usage: {} MB", message, usage));
}

void logCurrentMemoryUsage(std::string_view message) {
  Logging::logCurrentMemoryUsage(message);
}

std::uint64_t getMemoryUsage() {
  return Logging::getMemoryUsage();
}

}  // namespace deriviz
