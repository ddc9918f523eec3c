#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class LogLevel { debug, info, notice, error, fault };

std::string_view logLevelName(LogLevel level);

struct LogRecord {
  std::string subsystem;
  std::string category;
  LogLevel level = LogLevel::info;
  std::string message;
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

// Where log lines go. Sinks are called from whatever thread logs and must be thread-safe.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& record) = 0;
};

// Writes one line per message to standard error: "<subsystem> [<category>] <level>: <message>".
// Messages below `minimum` are dropped.
class StderrLogSink final : public LogSink {
 public:
  explicit StderrLogSink(LogLevel minimum = LogLevel::info) : minimum_(minimum) {}
  void write(const LogRecord& record) override;

 private:
  LogLevel minimum_;
};

// Keeps every record in memory; tests assert on it.
class CapturingLogSink final : public LogSink {
 public:
  void write(const LogRecord& record) override;
  std::vector<LogRecord> records() const;
  // Just the message texts, in order.
  std::vector<std::string> messages() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// The process-wide list of sinks. At start it holds one StderrLogSink.
void addLogSink(std::shared_ptr<LogSink> sink);
void removeLogSink(const std::shared_ptr<LogSink>& sink);

// While alive, every log line goes to its capturing sink instead of the sinks installed before.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::vector<LogRecord> records() const { return sink_->records(); }
  std::vector<std::string> messages() const { return sink_->messages(); }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<CapturingLogSink> sink_;
  std::vector<std::shared_ptr<LogSink>> saved_;
};

// A named log: Logger("com.quorvane.app", "DictionaryStore").
class Logger {
 public:
  Logger(std::string subsystem, std::string category);

  void log(LogLevel level, std::string_view message) const;
  void debug(std::string_view message) const { log(LogLevel::debug, message); }
  void info(std::string_view message) const { log(LogLevel::info, message); }
  void notice(std::string_view message) const { log(LogLevel::notice, message); }
  void error(std::string_view message) const { log(LogLevel::error, message); }
  void fault(std::string_view message) const { log(LogLevel::fault, message); }

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

 private:
  std::string subsystem_;
  std::string category_;
};

// Signpost intervals: named begin/end pairs for profiling. With no listener installed they
// cost one atomic load.
struct SignpostEvent {
  enum class Kind { begin, end };
  std::string subsystem;
  std::string category;
  std::string name;
  Kind kind = Kind::begin;
  std::uint64_t intervalId = 0;  // pairs a begin with its end
  friend bool operator==(const SignpostEvent&, const SignpostEvent&) = default;
};

class SignpostListener {
 public:
  virtual ~SignpostListener() = default;
  virtual void event(const SignpostEvent& event) = 0;  // thread-safe
};

class CapturingSignpostListener final : public SignpostListener {
 public:
  void event(const SignpostEvent& event) override;
  std::vector<SignpostEvent> events() const;

 private:
  mutable std::mutex mutex_;
  std::vector<SignpostEvent> events_;
};

void addSignpostListener(std::shared_ptr<SignpostListener> listener);
void removeSignpostListener(const std::shared_ptr<SignpostListener>& listener);

// Ends its interval when destroyed, or earlier with end().
class SignpostInterval {
 public:
  SignpostInterval() = default;
  SignpostInterval(std::string subsystem, std::string category, std::string name, std::uint64_t id);
  SignpostInterval(SignpostInterval&& other) noexcept;
  SignpostInterval& operator=(SignpostInterval&& other) noexcept;
  ~SignpostInterval() { end(); }
  void end();

 private:
  std::string subsystem_, category_, name_;
  std::uint64_t id_ = 0;  // 0: nothing to end
};

class Signposter {
 public:
  Signposter(std::string subsystem, std::string category);
  SignpostInterval beginInterval(std::string_view name) const;

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace platform
