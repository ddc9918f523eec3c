#include "modules/output/linux/AtspiAccessibility.h"

#include <atspi/atspi-constants.h>
#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "modules/output/linux/AtspiTextCounting.h"
#include "modules/output/linux/WithdrawableJob.h"
#include "platform/foundation/Logger.h"

namespace quorvane {

namespace {

using Clock = std::chrono::steady_clock;

const platform::Logger& logger() {
  static const platform::Logger logger("com.quorvane.app", "accessibility");
  return logger;
}

// Applications and the registry get the call timeout; the session bus's accessibility launcher,
// which may first have to start the accessibility bus, gets longer.
constexpr int kCallTimeoutMs = static_cast<int>(AtspiAccessibility::callTimeout.count());
constexpr int kLauncherTimeoutMs = 2000;
// How often the launcher's IsEnabled is read again and a lost bus is tried again.
constexpr auto kRefreshPeriod = std::chrono::seconds(2);
// The most elements one search for an application's focused element visits.
constexpr std::size_t kMaxVisitedElements = 4000;
// A process whose application was just searched for is not searched for again sooner.
constexpr auto kSearchPause = std::chrono::seconds(1);

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kEditableText = "org.a11y.atspi.EditableText";

// The events the registry is asked to have applications send, and the signals that carry them.
constexpr std::array<const char*, 5> kRegisteredEvents{
    "object:state-changed:focused", "object:text-caret-moved", "object:text-selection-changed",
    "window:activate", "focus:"};
constexpr std::array<const char*, 6> kMatchRules{
    "type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged',arg0='focused'",
    "type='signal',interface='org.a11y.atspi.Event.Object',member='TextCaretMoved'",
    "type='signal',interface='org.a11y.atspi.Event.Object',member='TextSelectionChanged'",
    "type='signal',interface='org.a11y.atspi.Event.Window',member='Activate'",
    "type='signal',interface='org.a11y.atspi.Event.Focus',member='Focus'",
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged'"};

struct MessageUnref {
  void operator()(DBusMessage* message) const {
    if (message) dbus_message_unref(message);
  }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A private connection, closed and released with its owner.
struct ConnectionClose {
  void operator()(DBusConnection* connection) const {
    if (!connection) return;
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;

// How one call ended: answered (with the reply), refused with an error, or not answered in time.
struct CallOutcome {
  Message reply;
  bool timedOut = false;
};

using Arguments = std::function<void(DBusMessageIter*)>;

CallOutcome call(DBusConnection* connection, const char* destination, const char* path,
                 const char* interface, const char* method, int timeoutMs,
                 const Arguments& append = {}) {
  CallOutcome outcome;
  Message request(dbus_message_new_method_call(destination, path, interface, method));
  if (!request) return outcome;
  if (append) {
    DBusMessageIter arguments;
    dbus_message_iter_init_append(request.get(), &arguments);
    append(&arguments);
  }
  DBusError error;
  dbus_error_init(&error);
  outcome.reply.reset(
      dbus_connection_send_with_reply_and_block(connection, request.get(), timeoutMs, &error));
  if (dbus_error_is_set(&error)) {
    outcome.timedOut = dbus_error_has_name(&error, DBUS_ERROR_NO_REPLY) ||
                       dbus_error_has_name(&error, DBUS_ERROR_TIMEOUT);
    dbus_error_free(&error);
  }
  return outcome;
}

void appendString(DBusMessageIter* arguments, const char* text) {
  dbus_message_iter_append_basic(arguments, DBUS_TYPE_STRING, &text);
}

void appendInt(DBusMessageIter* arguments, dbus_int32_t value) {
  dbus_message_iter_append_basic(arguments, DBUS_TYPE_INT32, &value);
}

// The first argument of a reply, when it has the basic type `type`.
template <class T>
std::optional<T> firstBasic(DBusMessage* reply, int type) {
  DBusMessageIter arguments;
  if (!reply || !dbus_message_iter_init(reply, &arguments)) return std::nullopt;
  if (dbus_message_iter_get_arg_type(&arguments) == DBUS_TYPE_VARIANT) {
    DBusMessageIter variant;
    dbus_message_iter_recurse(&arguments, &variant);
    if (dbus_message_iter_get_arg_type(&variant) != type) return std::nullopt;
    T value{};
    dbus_message_iter_get_basic(&variant, &value);
    return value;
  }
  if (dbus_message_iter_get_arg_type(&arguments) != type) return std::nullopt;
  T value{};
  dbus_message_iter_get_basic(&arguments, &value);
  return value;
}

std::vector<std::string> stringArray(DBusMessage* reply) {
  std::vector<std::string> strings;
  DBusMessageIter arguments;
  if (!reply || !dbus_message_iter_init(reply, &arguments) ||
      dbus_message_iter_get_arg_type(&arguments) != DBUS_TYPE_ARRAY) {
    return strings;
  }
  DBusMessageIter item;
  dbus_message_iter_recurse(&arguments, &item);
  for (; dbus_message_iter_get_arg_type(&item) == DBUS_TYPE_STRING; dbus_message_iter_next(&item)) {
    const char* text = nullptr;
    dbus_message_iter_get_basic(&item, &text);
    strings.emplace_back(text ? text : "");
  }
  return strings;
}

// The state words of a GetState reply.
std::optional<std::vector<std::uint32_t>> stateWords(DBusMessage* reply) {
  DBusMessageIter arguments;
  if (!reply || !dbus_message_iter_init(reply, &arguments) ||
      dbus_message_iter_get_arg_type(&arguments) != DBUS_TYPE_ARRAY) {
    return std::nullopt;
  }
  std::vector<std::uint32_t> words;
  DBusMessageIter item;
  dbus_message_iter_recurse(&arguments, &item);
  for (; dbus_message_iter_get_arg_type(&item) == DBUS_TYPE_UINT32; dbus_message_iter_next(&item)) {
    dbus_uint32_t word = 0;
    dbus_message_iter_get_basic(&item, &word);
    words.push_back(word);
  }
  return words;
}

// The (bus name, path) references of a GetChildren reply.
using Reference = std::pair<std::string, std::string>;
std::vector<Reference> references(DBusMessage* reply) {
  std::vector<Reference> found;
  DBusMessageIter arguments;
  if (!reply || !dbus_message_iter_init(reply, &arguments) ||
      dbus_message_iter_get_arg_type(&arguments) != DBUS_TYPE_ARRAY) {
    return found;
  }
  DBusMessageIter item;
  dbus_message_iter_recurse(&arguments, &item);
  for (; dbus_message_iter_get_arg_type(&item) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&item)) {
    DBusMessageIter field;
    dbus_message_iter_recurse(&item, &field);
    if (dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_STRING) continue;
    const char* name = nullptr;
    dbus_message_iter_get_basic(&field, &name);
    if (!dbus_message_iter_next(&field) ||
        dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_OBJECT_PATH) {
      continue;
    }
    const char* path = nullptr;
    dbus_message_iter_get_basic(&field, &path);
    found.emplace_back(name ? name : "", path ? path : "");
  }
  return found;
}

// Whether the desktop has assistive technologies on: org.a11y.Status IsEnabled, or
// ScreenReaderEnabled, either of which makes toolkits expose their widgets. Nothing when the
// launcher does not answer.
std::optional<bool> readIsEnabled(DBusConnection* session) {
  auto outcome = call(session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                      "GetAll", kLauncherTimeoutMs, [](DBusMessageIter* arguments) {
                        appendString(arguments, "org.a11y.Status");
                      });
  DBusMessageIter properties;
  if (!outcome.reply || !dbus_message_iter_init(outcome.reply.get(), &properties) ||
      dbus_message_iter_get_arg_type(&properties) != DBUS_TYPE_ARRAY) {
    return std::nullopt;
  }
  bool enabled = false;
  DBusMessageIter entry;
  dbus_message_iter_recurse(&properties, &entry);
  for (; dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_DICT_ENTRY;
       dbus_message_iter_next(&entry)) {
    DBusMessageIter field;
    dbus_message_iter_recurse(&entry, &field);
    if (dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_STRING) continue;
    const char* name = nullptr;
    dbus_message_iter_get_basic(&field, &name);
    const std::string_view key(name ? name : "");
    if (key != "IsEnabled" && key != "ScreenReaderEnabled") continue;
    if (!dbus_message_iter_next(&field) ||
        dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_VARIANT) {
      continue;
    }
    DBusMessageIter variant;
    dbus_message_iter_recurse(&field, &variant);
    if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_BOOLEAN) continue;
    dbus_bool_t value = FALSE;
    dbus_message_iter_get_basic(&variant, &value);
    if (value == TRUE) enabled = true;
  }
  return enabled;
}

// What the bus told the accessibility thread, copied out of the message while it is dispatched
// and handled after dispatching, so that no call is ever made from inside a dispatch.
struct BusEvent {
  enum class Kind { focused, selectionMoved, windowActivated, nameVanished };
  Kind kind;
  std::string sender;
  std::string path;
};

}  // namespace

class AtspiAccessibility::Worker {
 public:
  Worker() {
    dbus_threads_init_default();
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }

  ~Worker() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stop_.store(true);
    poke();
    thread_.join();
    if (wake_ >= 0) close(wake_);
  }

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  bool isEnabled() {
    bool enabled = false;
    {
      const std::lock_guard lock(mutex_);
      enabled = enabled_ && registered_;
      enabledReadWanted_ = true;
    }
    poke();
    return enabled;
  }

  bool waitUntilSettled(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return settledChanged_.wait_for(lock, limit, [this] { return settled_; });
  }

  std::optional<FocusReading> focusedElement(std::int32_t process) {
    {
      const std::lock_guard lock(mutex_);
      if (auto focus = latestFocusOf(process)) return focus;
      searchesWanted_.insert(process);
    }
    poke();
    return std::nullopt;
  }

  std::optional<FocusReading> currentReadingOf(const AtspiElement& element) {
    if (!element.process()) return std::nullopt;
    const std::lock_guard lock(mutex_);
    auto focus = latestFocusOf(*element.process());
    if (!focus || !focus->element->isSameElement(element)) return std::nullopt;
    return focus;
  }

  bool replaceSelection(const AtspiElement& element, const std::string& text,
                        std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    auto job = std::make_shared<WithdrawableJob>();
    auto target = std::make_shared<const AtspiElement>(element);
    {
      const std::lock_guard lock(mutex_);
      jobs_.push_back([this, job, target, text] {
        if (job->isWanted()) job->finish(replace(*target, text, *job));
      });
    }
    poke();
    return job->await(deadline);
  }

 private:
  struct Application {
    std::optional<std::int32_t> process;
    std::optional<FocusReading> focus;
    // When the focus was taken, in the order of all applications' focus changes.
    std::uint64_t focusOrder = 0;
  };

  // A process may speak on the bus through more than one connection: its focused element is
  // the one that took the focus last on any of them. Under `mutex_`.
  std::optional<FocusReading> latestFocusOf(std::int32_t process) const {
    const Application* latest = nullptr;
    for (const auto& [name, application] : applications_) {
      if (application.process != process || !application.focus) continue;
      if (!latest || application.focusOrder > latest->focusOrder) latest = &application;
    }
    return latest ? latest->focus : std::nullopt;
  }

  void poke() {
    if (wake_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
  }

  // The thread: connects, then handles the bus's events, the active window's changes and the
  // queued work until it is stopped.
  void run() {
    connectWindowManager();
    auto nextAttempt = Clock::now();
    auto nextEnabledRead = Clock::now();
    for (;;) {
      bool readEnabled = false;
      std::set<std::int32_t> searches;
      std::deque<std::function<void()>> jobs;
      {
        const std::lock_guard lock(mutex_);
        if (stopping_) break;
        readEnabled = std::exchange(enabledReadWanted_, false);
        searches.swap(searchesWanted_);
        jobs.swap(jobs_);
      }
      const auto now = Clock::now();
      if (!bus_ && now >= nextAttempt) {
        connect();
        nextAttempt = now + kRefreshPeriod;
        nextEnabledRead = now + kRefreshPeriod;
      }
      if (session_ && (readEnabled || now >= nextEnabledRead)) {
        // A launcher that does not answer this time leaves the last answer standing.
        const auto enabled = readIsEnabled(session_.get());
        nextEnabledRead = Clock::now() + kRefreshPeriod;
        const std::lock_guard lock(mutex_);
        if (enabled) enabled_ = *enabled;
      }
      handleWindowManagerEvents();
      if (bus_) {
        dispatch();
        handleEvents();
        for (std::int32_t process : searches) searchProcess(process);
      }
      for (auto& job : jobs) job();

      if (bus_ && !dbus_connection_get_is_connected(bus_.get())) dropBus();
      // Calls read what arrived meanwhile into the connection's queue, where polling the socket
      // would not see it.
      if (bus_ && dbus_connection_get_dispatch_status(bus_.get()) == DBUS_DISPATCH_DATA_REMAINS) {
        continue;
      }
      waitForWork(bus_ ? nextEnabledRead : std::min(nextAttempt, nextEnabledRead));
    }
    dropBus();
    session_.reset();
    if (x_) xcb_disconnect(x_);
  }

  void waitForWork(Clock::time_point until) {
    std::vector<pollfd> watched{{wake_, POLLIN, 0}};
    int busDescriptor = -1;
    if (bus_ && dbus_connection_get_unix_fd(bus_.get(), &busDescriptor)) {
      watched.push_back({busDescriptor, POLLIN, 0});
    }
    if (x_) watched.push_back({xcb_get_file_descriptor(x_), POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // Nothing waiting in the connection's own queue: it was dispatched just before.
    poll(watched.data(), watched.size(), static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(wake_, &count, sizeof count);
  }

  void settle() {
    {
      const std::lock_guard lock(mutex_);
      settled_ = true;
    }
    settledChanged_.notify_all();
  }

  // The accessibility bus: its address from AT_SPI_BUS_ADDRESS or the session bus's launcher,
  // a private connection of this thread, the signals we follow and the events registered with
  // the registry so that applications send them.
  void connect() {
    if (!session_) {
      // From the environment as it is now: libdbus would keep the address it read first.
      const char* sessionAddress = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      if (sessionAddress && *sessionAddress) {
        session_ = openBus(sessionAddress);
      } else {
        DBusError error;
        dbus_error_init(&error);
        session_.reset(dbus_bus_get_private(DBUS_BUS_SESSION, &error));
        dbus_error_free(&error);
        if (session_) dbus_connection_set_exit_on_disconnect(session_.get(), FALSE);
      }
    }
    std::string address;
    if (const char* given = std::getenv("AT_SPI_BUS_ADDRESS"); given && *given) {
      address = given;
    } else if (session_) {
      auto outcome = call(session_.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                          "GetAddress", kLauncherTimeoutMs);
      if (auto text = firstBasic<const char*>(outcome.reply.get(), DBUS_TYPE_STRING); text) {
        address = *text;
      }
    }
    if (session_) {
      const bool enabled = readIsEnabled(session_.get()) == true;
      const std::lock_guard lock(mutex_);
      enabled_ = enabled;
    }
    if (address.empty()) return settle();

    Connection bus = openBus(address);
    if (!bus) return settle();
    dbus_connection_add_filter(bus.get(), &Worker::filter, this, nullptr);
    for (const char* rule : kMatchRules) dbus_bus_add_match(bus.get(), rule, nullptr);
    bus_ = std::move(bus);

    bool registered = false;
    for (const char* event : kRegisteredEvents) {
      auto outcome =
          call(bus_.get(), kRegistry, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
               "RegisterEvent", kLauncherTimeoutMs, [event](DBusMessageIter* arguments) {
                 appendString(arguments, event);
                 DBusMessageIter none;
                 dbus_message_iter_open_container(arguments, DBUS_TYPE_ARRAY, "s", &none);
                 dbus_message_iter_close_container(arguments, &none);
                 appendString(arguments, "");
               });
      registered = registered || outcome.reply != nullptr;
    }
    {
      const std::lock_guard lock(mutex_);
      registered_ = registered;
    }
    settle();
    // The application in front now has sent its focus event before we listened.
    if (activeProcess_) searchProcess(*activeProcess_);
  }

  // A private connection to the bus at `address`, registered with it.
  static Connection openBus(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    Connection bus(dbus_connection_open_private(address.c_str(), &error));
    if (!bus || !dbus_bus_register(bus.get(), &error)) {
      dbus_error_free(&error);
      return nullptr;
    }
    dbus_connection_set_exit_on_disconnect(bus.get(), FALSE);
    return bus;
  }

  void dropBus() {
    if (!bus_) return;
    dbus_connection_remove_filter(bus_.get(), &Worker::filter, this);
    bus_.reset();
    events_.clear();
    deferred_.clear();
    const std::lock_guard lock(mutex_);
    applications_.clear();
    registered_ = false;
  }

  void dispatch() {
    dbus_connection_read_write(bus_.get(), 0);
    while (dbus_connection_dispatch(bus_.get()) == DBUS_DISPATCH_DATA_REMAINS) {
    }
  }

  static DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void* data) {
    auto* self = static_cast<Worker*>(data);
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_SIGNAL) {
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    const std::string_view interface(
        dbus_message_get_interface(message) ? dbus_message_get_interface(message) : "");
    const std::string_view member(
        dbus_message_get_member(message) ? dbus_message_get_member(message) : "");
    const char* sender = dbus_message_get_sender(message);
    const char* path = dbus_message_get_path(message);
    if (interface == "org.freedesktop.DBus" && member == "NameOwnerChanged") {
      const char* name = nullptr;
      const char* before = nullptr;
      const char* after = nullptr;
      if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                                &before, DBUS_TYPE_STRING, &after, DBUS_TYPE_INVALID) &&
          name && after && *after == '\0') {
        self->events_.push_back({BusEvent::Kind::nameVanished, name, {}});
      }
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (!sender || !path) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    if (interface == "org.a11y.atspi.Event.Object" && member == "StateChanged") {
      DBusMessageIter arguments;
      const char* kind = nullptr;
      dbus_int32_t gained = 0;
      if (!dbus_message_iter_init(message, &arguments) ||
          dbus_message_iter_get_arg_type(&arguments) != DBUS_TYPE_STRING) {
        return DBUS_HANDLER_RESULT_HANDLED;
      }
      dbus_message_iter_get_basic(&arguments, &kind);
      if (!dbus_message_iter_next(&arguments) ||
          dbus_message_iter_get_arg_type(&arguments) != DBUS_TYPE_INT32) {
        return DBUS_HANDLER_RESULT_HANDLED;
      }
      dbus_message_iter_get_basic(&arguments, &gained);
      // A lost focus is followed by the focus of the element that took it; an application
      // whose window went to the back keeps its focused element for when it comes forward.
      if (kind && std::string_view(kind) == "focused" && gained == 1) {
        self->events_.push_back({BusEvent::Kind::focused, sender, path});
      }
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (interface == "org.a11y.atspi.Event.Focus" && member == "Focus") {
      self->events_.push_back({BusEvent::Kind::focused, sender, path});
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (interface == "org.a11y.atspi.Event.Object" &&
        (member == "TextCaretMoved" || member == "TextSelectionChanged")) {
      self->events_.push_back({BusEvent::Kind::selectionMoved, sender, path});
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (interface == "org.a11y.atspi.Event.Window" && member == "Activate") {
      self->events_.push_back({BusEvent::Kind::windowActivated, sender, path});
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  // The events in their order; selection moves are read once per element after the rest.
  void handleEvents() {
    while (!events_.empty()) {
      std::deque<BusEvent> batch;
      batch.swap(events_);
      std::set<Reference> moved;
      for (const auto& event : batch) {
        switch (event.kind) {
          case BusEvent::Kind::focused:
            focusOrDefer(event.sender, event.path);
            moved.erase({event.sender, event.path});
            break;
          case BusEvent::Kind::selectionMoved:
            moved.insert({event.sender, event.path});
            break;
          case BusEvent::Kind::windowActivated: {
            const auto process = processOf(event.sender);
            if (!process || (x_ && process != activeProcess_) || focusOf(event.sender)) break;
            if (!readDeferred(*process)) searchApplication(event.sender);
            break;
          }
          case BusEvent::Kind::nameVanished: {
            deferred_.erase(event.sender);
            const std::lock_guard lock(mutex_);
            applications_.erase(event.sender);
            break;
          }
        }
      }
      for (const auto& [sender, path] : moved) rereadSelection(sender, path);
      dispatch();
    }
  }

  // The element of an application in the back is only noted: it is read when its application
  // comes to the front, so that applications nobody dictates into are not asked anything.
  void focusOrDefer(const std::string& busName, const std::string& path) {
    const auto process = processOf(busName);
    if (!x_ || !process || process == activeProcess_) {
      deferred_.erase(busName);
      return focus(busName, path);
    }
    deferred_[busName] = path;
    const std::lock_guard lock(mutex_);
    auto& application = applications_[busName];
    application.focus.reset();
  }

  // Reads the noted focus of the applications of `process`; whether there was any.
  bool readDeferred(std::int32_t process) {
    bool found = false;
    for (auto it = deferred_.begin(); it != deferred_.end();) {
      if (processOf(it->first) != process) {
        ++it;
        continue;
      }
      const auto [busName, path] = *it;
      it = deferred_.erase(it);
      focus(busName, path);
      found = true;
    }
    return found;
  }

  std::optional<FocusReading> focusOf(const std::string& busName) {
    const std::lock_guard lock(mutex_);
    const auto found = applications_.find(busName);
    return found == applications_.end() ? std::nullopt : found->second.focus;
  }

  // The process behind a bus name, asked of the bus daemon once per name.
  std::optional<std::int32_t> processOf(const std::string& busName) {
    {
      const std::lock_guard lock(mutex_);
      const auto found = applications_.find(busName);
      if (found != applications_.end() && found->second.process) return found->second.process;
    }
    auto outcome =
        call(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "GetConnectionUnixProcessID", kCallTimeoutMs,
             [&](DBusMessageIter* arguments) { appendString(arguments, busName.c_str()); });
    const auto process = firstBasic<dbus_uint32_t>(outcome.reply.get(), DBUS_TYPE_UINT32);
    if (!process || *process == 0 || *process > 0x7fffffff) return std::nullopt;
    const auto known = static_cast<std::int32_t>(*process);
    const std::lock_guard lock(mutex_);
    applications_[busName].process = known;
    return known;
  }

  void reportUnanswered(const std::string& busName) {
    logger().notice("application " + busName + " did not answer the accessibility bus within " +
                    std::to_string(kCallTimeoutMs) +
                    " ms: its windows are targeted as a whole, with no focused field");
  }

  // The element `path` of `busName` took the focus: read what a delivery needs of it and make
  // it the application's focused element.
  void focus(const std::string& busName, const std::string& path) {
    const auto process = processOf(busName);
    if (process && *process == ownProcess_) return;  // our own windows are never targets
    auto role =
        call(bus_.get(), busName.c_str(), path.c_str(), kAccessible, "GetRole", kCallTimeoutMs);
    if (role.timedOut) return forgetFocus(busName, true);
    RoleReading reading = RoleReading::failed;
    if (const auto value = firstBasic<dbus_uint32_t>(role.reply.get(), DBUS_TYPE_UINT32)) {
      reading = *value == ATSPI_ROLE_PASSWORD_TEXT ? RoleReading::passwordText
                : *value == ATSPI_ROLE_TERMINAL    ? RoleReading::terminal
                : *value == ATSPI_ROLE_INVALID     ? RoleReading::noRole
                                                   : RoleReading::otherRole;
    }
    auto interfaces = call(bus_.get(), busName.c_str(), path.c_str(), kAccessible, "GetInterfaces",
                           kCallTimeoutMs);
    if (interfaces.timedOut) return forgetFocus(busName, true);
    const auto names = stringArray(interfaces.reply.get());
    const bool hasText = std::ranges::find(names, kText) != names.end();
    bool editable = std::ranges::find(names, kEditableText) != names.end();
    if (editable) {
      auto state =
          call(bus_.get(), busName.c_str(), path.c_str(), kAccessible, "GetState", kCallTimeoutMs);
      if (state.timedOut) return forgetFocus(busName, true);
      const auto words = stateWords(state.reply.get());
      editable = words && hasState(*words, ATSPI_STATE_EDITABLE);
    }
    std::optional<SelectedTextRange> selection;
    if (hasText) {
      bool timedOut = false;
      selection = readSelection(busName, path, timedOut);
      if (timedOut) return forgetFocus(busName, true);
    }
    auto element = std::make_shared<const AtspiElement>(busName, path, process, reading, editable);
    const std::lock_guard lock(mutex_);
    auto& application = applications_[busName];
    application.process = process;
    application.focus = FocusReading{std::move(element), selection};
    application.focusOrder = ++focusChanges_;
  }

  void forgetFocus(const std::string& busName, bool unanswered) {
    if (unanswered) reportUnanswered(busName);
    const std::lock_guard lock(mutex_);
    const auto found = applications_.find(busName);
    if (found != applications_.end()) found->second.focus.reset();
  }

  // The element's first selection, or its caret as an empty selection.
  std::optional<SelectedTextRange> readSelection(const std::string& busName,
                                                 const std::string& path, bool& timedOut) {
    auto count =
        call(bus_.get(), busName.c_str(), path.c_str(), kText, "GetNSelections", kCallTimeoutMs);
    timedOut = count.timedOut;
    const auto selections = firstBasic<dbus_int32_t>(count.reply.get(), DBUS_TYPE_INT32);
    if (!selections) return std::nullopt;
    if (*selections > 0) {
      auto first =
          call(bus_.get(), busName.c_str(), path.c_str(), kText, "GetSelection", kCallTimeoutMs,
               [](DBusMessageIter* arguments) { appendInt(arguments, 0); });
      timedOut = first.timedOut;
      dbus_int32_t start = 0;
      dbus_int32_t end = 0;
      if (!first.reply ||
          !dbus_message_get_args(first.reply.get(), nullptr, DBUS_TYPE_INT32, &start,
                                 DBUS_TYPE_INT32, &end, DBUS_TYPE_INVALID)) {
        return std::nullopt;
      }
      return SelectedTextRange{start, end - start};
    }
    auto caret = call(bus_.get(), busName.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                      "Get", kCallTimeoutMs, [](DBusMessageIter* arguments) {
                        appendString(arguments, kText);
                        appendString(arguments, "CaretOffset");
                      });
    timedOut = caret.timedOut;
    const auto offset = firstBasic<dbus_int32_t>(caret.reply.get(), DBUS_TYPE_INT32);
    if (!offset || *offset < 0) return std::nullopt;
    return SelectedTextRange{*offset, 0};
  }

  static bool hasState(const std::vector<std::uint32_t>& words, AtspiStateType state) {
    const auto index = static_cast<std::size_t>(state) / 32;
    return index < words.size() && (words[index] >> (static_cast<unsigned>(state) % 32)) & 1U;
  }

  void rereadSelection(const std::string& busName, const std::string& path) {
    const auto current = focusOf(busName);
    if (!current || current->element->path() != path) return;
    bool timedOut = false;
    const auto selection = readSelection(busName, path, timedOut);
    if (timedOut) return forgetFocus(busName, true);
    const std::lock_guard lock(mutex_);
    auto& application = applications_[busName];
    if (application.focus && application.focus->element->path() == path) {
      application.focus->selection = selection;
    }
  }

  // Looks for the application of `process` among the registry's applications, then for its
  // focused element. Paused per process, as every capture of an unknown application asks.
  void searchProcess(std::int32_t process) {
    if (process <= 0 || process == ownProcess_) return;
    const auto now = Clock::now();
    if (auto last = lastSearch_.find(process);
        last != lastSearch_.end() && now - last->second < kSearchPause) {
      return;
    }
    lastSearch_[process] = now;
    if (readDeferred(process)) return;
    auto desktop =
        call(bus_.get(), kRegistry, kRootPath, kAccessible, "GetChildren", kCallTimeoutMs);
    for (const auto& [busName, path] : references(desktop.reply.get())) {
      if (stop_.load()) return;
      if (processOf(busName) != process) continue;
      if (!focusOf(busName)) searchApplication(busName);
      return;
    }
  }

  // Finds an application's focused element by visiting what is showing. Needed only for an
  // application whose focus was set before we listened; after it, its focus events keep the
  // element current.
  void searchApplication(const std::string& busName) {
    std::vector<Reference> pending{{busName, kRootPath}};
    std::size_t visited = 0;
    bool isApplication = true;
    while (!pending.empty() && visited < kMaxVisitedElements && !stop_.load()) {
      const auto [name, path] = pending.back();
      pending.pop_back();
      ++visited;
      if (!isApplication) {
        auto state =
            call(bus_.get(), name.c_str(), path.c_str(), kAccessible, "GetState", kCallTimeoutMs);
        if (state.timedOut) return reportUnanswered(busName);
        const auto words = stateWords(state.reply.get());
        if (!words || hasState(*words, ATSPI_STATE_DEFUNCT)) continue;
        if (hasState(*words, ATSPI_STATE_FOCUSED)) {
          // Focus events tell the truth from the moment we listen: when one of this
          // application's arrived while searching (still in the connection's queue, or already
          // taken out of it), it is followed and what the search found is not.
          dispatch();
          if (std::ranges::none_of(events_, [&](const BusEvent& event) {
                return event.kind == BusEvent::Kind::focused && event.sender == busName;
              })) {
            focus(name, path);
          }
          return;
        }
        if (!hasState(*words, ATSPI_STATE_SHOWING) ||
            hasState(*words, ATSPI_STATE_MANAGES_DESCENDANTS)) {
          continue;
        }
      }
      isApplication = false;
      auto children =
          call(bus_.get(), name.c_str(), path.c_str(), kAccessible, "GetChildren", kCallTimeoutMs);
      if (children.timedOut) return reportUnanswered(busName);
      auto found = references(children.reply.get());
      // Pushed in reverse so that the first child is visited first.
      for (auto it = found.rbegin(); it != found.rend(); ++it) {
        if (it->first == busName) pending.push_back(std::move(*it));
      }
    }
  }

  bool replace(const AtspiElement& element, const std::string& text, WithdrawableJob& job) {
    if (!bus_) return false;
    const char* name = element.busName().c_str();
    const char* path = element.path().c_str();
    // The offsets read below go back as they came; only the inserted text is counted here.
    auto toolkit = call(bus_.get(), name, kRootPath, "org.freedesktop.DBus.Properties", "Get",
                        kCallTimeoutMs, [](DBusMessageIter* arguments) {
                          appendString(arguments, "org.a11y.atspi.Application");
                          appendString(arguments, "ToolkitName");
                        });
    const auto toolkitName = firstBasic<const char*>(toolkit.reply.get(), DBUS_TYPE_STRING);
    const auto counting =
        textCountingOf(toolkitName ? std::optional<std::string_view>(*toolkitName) : std::nullopt);
    bool timedOut = false;
    const auto selection = readSelection(element.busName(), element.path(), timedOut);
    if (!selection || !job.beginEffect()) return false;
    if (selection->length > 0) {
      auto deleted = call(bus_.get(), name, path, kEditableText, "DeleteText", kCallTimeoutMs,
                          [&](DBusMessageIter* arguments) {
                            appendInt(arguments, static_cast<dbus_int32_t>(selection->location));
                            appendInt(arguments, static_cast<dbus_int32_t>(selection->location +
                                                                           selection->length));
                          });
      if (firstBasic<dbus_bool_t>(deleted.reply.get(), DBUS_TYPE_BOOLEAN) != TRUE) return false;
    }
    auto inserted = call(bus_.get(), name, path, kEditableText, "InsertText", kCallTimeoutMs,
                         [&](DBusMessageIter* arguments) {
                           appendInt(arguments, static_cast<dbus_int32_t>(selection->location));
                           // The bus's strings end at a NUL: count what is sent, never more.
                           const std::string_view sent(text.c_str());
                           appendString(arguments, sent.data());
                           appendInt(arguments, textLength(sent, counting));
                         });
    return firstBasic<dbus_bool_t>(inserted.reply.get(), DBUS_TYPE_BOOLEAN) == TRUE;
  }

  // The window manager's active window, followed on a connection of this thread: an application
  // that comes to the front with no focused element known is searched for it.
  void connectWindowManager() {
    x_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x_)) {
      xcb_disconnect(x_);
      x_ = nullptr;
      return;
    }
    root_ = xcb_setup_roots_iterator(xcb_get_setup(x_)).data->root;
    activeWindowAtom_ = atom("_NET_ACTIVE_WINDOW");
    processAtom_ = atom("_NET_WM_PID");
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(x_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x_);
    activeProcess_ = readActiveProcess();
  }

  xcb_atom_t atom(const char* name) {
    auto cookie =
        xcb_intern_atom(x_, 0, static_cast<std::uint16_t>(std::string_view(name).size()), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(x_, cookie, nullptr), &std::free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  std::optional<std::uint32_t> cardinal(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    auto cookie = xcb_get_property(x_, 0, window, property, type, 0, 1);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(x_, cookie, nullptr), &std::free);
    if (!reply || reply->type != type || reply->format != 32 ||
        xcb_get_property_value_length(reply.get()) < 4) {
      return std::nullopt;
    }
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  }

  std::optional<std::int32_t> readActiveProcess() {
    const auto window = cardinal(root_, activeWindowAtom_, XCB_ATOM_WINDOW);
    if (!window || *window == XCB_NONE) return std::nullopt;
    const auto process = cardinal(*window, processAtom_, XCB_ATOM_CARDINAL);
    if (!process || *process == 0 || *process > 0x7fffffff) return std::nullopt;
    return static_cast<std::int32_t>(*process);
  }

  void handleWindowManagerEvents() {
    if (!x_) return;
    // Reading the properties can queue further events: look until none is left.
    for (bool activeChanged = true; activeChanged;) {
      activeChanged = false;
      while (xcb_generic_event_t* event = xcb_poll_for_event(x_)) {
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
            reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == activeWindowAtom_) {
          activeChanged = true;
        }
        std::free(event);
      }
      if (activeChanged) activeProcess_ = readActiveProcess();
    }
    if (bus_ && activeProcess_ && *activeProcess_ != searchedActive_) {
      searchedActive_ = *activeProcess_;
      if (!readDeferred(*activeProcess_)) searchProcess(*activeProcess_);
    }
  }

  // Ends a search at once when the owner goes away.
  std::atomic<bool> stop_{false};
  // Shared with the callers, under `mutex_`.
  std::mutex mutex_;
  std::condition_variable settledChanged_;
  bool stopping_ = false;
  bool settled_ = false;
  bool enabled_ = false;
  bool registered_ = false;
  bool enabledReadWanted_ = false;
  std::map<std::string, Application> applications_;
  std::uint64_t focusChanges_ = 0;
  std::set<std::int32_t> searchesWanted_;
  std::deque<std::function<void()>> jobs_;

  // The thread's own.
  const std::int32_t ownProcess_ = static_cast<std::int32_t>(getpid());
  Connection session_;
  Connection bus_;
  std::deque<BusEvent> events_;
  // Focus taken in applications in the back, by bus name: the element's path.
  std::map<std::string, std::string> deferred_;
  std::map<std::int32_t, Clock::time_point> lastSearch_;
  xcb_connection_t* x_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
  xcb_atom_t activeWindowAtom_ = XCB_ATOM_NONE;
  xcb_atom_t processAtom_ = XCB_ATOM_NONE;
  std::optional<std::int32_t> activeProcess_;
  std::int32_t searchedActive_ = 0;

  int wake_ = -1;
  std::thread thread_;
};

AtspiAccessibility::AtspiAccessibility() : worker_(std::make_unique<Worker>()) {}

AtspiAccessibility::~AtspiAccessibility() = default;

bool AtspiAccessibility::isEnabled() {
  return worker_->isEnabled();
}

bool AtspiAccessibility::waitUntilSettled(std::chrono::milliseconds limit) {
  return worker_->waitUntilSettled(limit);
}

std::optional<FocusReading> AtspiAccessibility::focusedElement(std::int32_t processIdentifier) {
  if (processIdentifier <= 0) return std::nullopt;
  return worker_->focusedElement(processIdentifier);
}

std::optional<FocusReading> AtspiAccessibility::currentReadingOf(const AtspiElement& element) {
  return worker_->currentReadingOf(element);
}

bool AtspiAccessibility::replaceSelection(const AtspiElement& element, const std::string& text,
                                          std::chrono::milliseconds limit) {
  return worker_->replaceSelection(element, text, limit);
}

}  // namespace quorvane
