/*
 * Routes log records and signpost events through two process-wide registries. Logger::log hands
 * each record to every registered sink, and the list starts with one stderr sink at info level.
 * Signposter::beginInterval reports a begin event to every listener, and the SignpostInterval it
 * returns reports the matching end once. Each registry copies its list under its mutex and then
 * calls out without holding the lock. ScopedLogCapture swaps the whole sink list for one capturing
 * sink and restores the saved list when destroyed, so nested captures must end in reverse order.
 */
#include "platform/foundation/Logger.h"

#include <cstdio>
#include <utility>

namespace platform {

namespace {

// The process-wide sink list. Never destroyed, so that objects logging from their own
// destructors at exit still find it.
struct SinkRegistry {
  std::mutex mutex;
  // Until the list changes, records go to stderr, and that sink drops anything below info itself.
  std::vector<std::shared_ptr<LogSink>> sinks{std::make_shared<StderrLogSink>(LogLevel::info)};
};

SinkRegistry& sinkRegistry() {
  // Built on first use and never deleted, so no static destructor tears it down at exit.
  static auto* registry = new SinkRegistry;
  return *registry;
}

struct ListenerRegistry {
  std::mutex mutex;
  std::vector<std::shared_ptr<SignpostListener>> listeners;
  // Mirrors !listeners.empty(), read without the lock on every signpost.
  std::atomic<bool> anyListener{false};
  std::atomic<std::uint64_t> nextIntervalId{1};
};

ListenerRegistry& listenerRegistry() {
  static auto* registry = new ListenerRegistry;
  return *registry;
}

// A copy is returned, so a listener may add or remove listeners during delivery without disturbing
// the loop over it.
std::vector<std::shared_ptr<SignpostListener>> currentListeners() {
  auto& registry = listenerRegistry();
  std::lock_guard lock(registry.mutex);
  return registry.listeners;
}

void deliver(SignpostEvent::Kind kind, const std::string& subsystem, const std::string& category,
             std::string_view name, std::uint64_t id) {
  auto listeners = currentListeners();
  // The caller's flag check may be stale; if the last listener was removed in between, the event
  // is silently dropped.
  if (listeners.empty()) return;
  SignpostEvent event{subsystem, category, std::string(name), kind, id};
  for (const auto& listener : listeners) listener->event(event);
}

std::uint64_t nextIntervalId() {
  auto& counter = listenerRegistry().nextIntervalId;
  // 0 marks an interval with nothing to end, so the counter skips it if it ever wraps.
  for (;;) {
    // Relaxed ordering is enough, because only the distinctness of ids matters, not their order
    // relative to other memory.
    auto id = counter.fetch_add(1, std::memory_order_relaxed);
    if (id != 0) return id;
  }
}

}  // namespace

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::notice:
      return "notice";
    case LogLevel::error:
      return "error";
    case LogLevel::fault:
      return "fault";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

void StderrLogSink::write(const LogRecord& record) {
  if (record.level < minimum_) return;
  std::string line;
  line.reserve(record.subsystem.size() + record.category.size() + record.message.size() + 16);
  line.append(record.subsystem)
      .append(" [")
      .append(record.category)
      .append("] ")
      .append(logLevelName(record.level))
      .append(": ")
      .append(record.message)
      .append("\n");
  // One call per line, so that lines from several threads do not interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void CapturingLogSink::write(const LogRecord& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<LogRecord> CapturingLogSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> CapturingLogSink::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> result;
  result.reserve(records_.size());
  for (const auto& record : records_) result.push_back(record.message);
  return result;
}

void CapturingLogSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

void addLogSink(std::shared_ptr<LogSink> sink) {
  if (!sink) return;
  auto& registry = sinkRegistry();
  std::lock_guard lock(registry.mutex);
  registry.sinks.push_back(std::move(sink));
}

void removeLogSink(const std::shared_ptr<LogSink>& sink) {
  auto& registry = sinkRegistry();
  std::lock_guard lock(registry.mutex);
  std::erase(registry.sinks, sink);
}

ScopedLogCapture::ScopedLogCapture() : sink_(std::make_shared<CapturingLogSink>()) {
  auto& registry = sinkRegistry();
  std::lock_guard lock(registry.mutex);
  // The old list is saved whole, and any sink added while the capture lives is discarded when the
  // list is restored.
  saved_ = std::exchange(registry.sinks, {sink_});
}

ScopedLogCapture::~ScopedLogCapture() {
  auto& registry = sinkRegistry();
  std::lock_guard lock(registry.mutex);
  registry.sinks = std::move(saved_);
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::log(LogLevel level, std::string_view message) const {
  std::vector<std::shared_ptr<LogSink>> sinks;
  {
    // Sinks are called outside the lock: a sink may log or change the sink list itself.
    auto& registry = sinkRegistry();
    std::lock_guard lock(registry.mutex);
    sinks = registry.sinks;
  }
  // Empty only after removeLogSink has taken out every sink.
  if (sinks.empty()) return;
  // One record is built and passed by reference to every sink in turn.
  LogRecord record{subsystem_, category_, level, std::string(message)};
  for (const auto& sink : sinks) sink->write(record);
}

void CapturingSignpostListener::event(const SignpostEvent& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

std::vector<SignpostEvent> CapturingSignpostListener::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void addSignpostListener(std::shared_ptr<SignpostListener> listener) {
  if (!listener) return;
  auto& registry = listenerRegistry();
  std::lock_guard lock(registry.mutex);
  registry.listeners.push_back(std::move(listener));
  // Stored under the lock, so the flag matches the list as of the latest add or remove.
  registry.anyListener.store(true, std::memory_order_release);
}

void removeSignpostListener(const std::shared_ptr<SignpostListener>& listener) {
  auto& registry = listenerRegistry();
  std::lock_guard lock(registry.mutex);
  std::erase(registry.listeners, listener);
  registry.anyListener.store(!registry.listeners.empty(), std::memory_order_release);
}

SignpostInterval::SignpostInterval(std::string subsystem, std::string category, std::string name,
                                   std::uint64_t id)
    : subsystem_(std::move(subsystem)),
      category_(std::move(category)),
      name_(std::move(name)),
      id_(id) {}

SignpostInterval::SignpostInterval(SignpostInterval&& other) noexcept
    : subsystem_(std::move(other.subsystem_)),
      category_(std::move(other.category_)),
      name_(std::move(other.name_)),
      id_(std::exchange(other.id_, 0)) {}

SignpostInterval& SignpostInterval::operator=(SignpostInterval&& other) noexcept {
  if (this != &other) {
    // The interval being replaced is ended first, so its begin event still gets a matching end.
    end();
    subsystem_ = std::move(other.subsystem_);
    category_ = std::move(other.category_);
    name_ = std::move(other.name_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void SignpostInterval::end() {
  // Clearing the id before delivering makes a second call, or a call on a moved-from interval, do
  // nothing.
  auto id = std::exchange(id_, 0);
  if (id == 0) return;
  // With no listener left the end event is skipped, but the id is still cleared.
  if (!listenerRegistry().anyListener.load(std::memory_order_acquire)) return;
  try {
    deliver(SignpostEvent::Kind::end, subsystem_, category_, name_, id);
  } catch (...) {
    // end() runs from destructors; a listener that throws (out of memory) loses one event.
  }
}

Signposter::Signposter(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

SignpostInterval Signposter::beginInterval(std::string_view name) const {
  // With no listener, no id is drawn and no begin event is sent, and the returned interval carries
  // no id.
  if (!listenerRegistry().anyListener.load(std::memory_order_acquire)) return {};
  auto id = nextIntervalId();
  deliver(SignpostEvent::Kind::begin, subsystem_, category_, name, id);
  // The name is copied, so the interval may outlive the caller's string_view.
  return SignpostInterval(subsystem_, category_, std::string(name), id);
}

}  // namespace platform
