#include "modules/output/linux/AtspiAccessibility.h"

#include <atspi/atspi-constants.h>
#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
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

#include "modules/output/linux/AtspiBus.h"
#include "modules/output/linux/AtspiFocusSearch.h"
#include "modules/output/linux/AtspiFocusTable.h"
#include "modules/output/linux/AtspiTextCounting.h"
#include "modules/output/linux/AtspiWakeSchedule.h"
#include "modules/output/linux/WithdrawableJob.h"
#include "platform/foundation/Logger.h"

namespace quorvane {

namespace {

using Clock = std::chrono::steady_clock;
using atspi::appendInt;
using atspi::appendString;
using atspi::Arguments;
using atspi::BusEvent;
using atspi::CallOutcome;
using atspi::firstBasic;
using atspi::hasState;
using atspi::Reference;
using atspi::references;
using atspi::stateWords;
using atspi::stringArray;

const platform::Logger& logger() {
  static const platform::Logger logger("com.quorvane.app", "accessibility");
  return logger;
}

// Applications and the registry get the call timeout; the session bus's accessibility launcher,
// which may first have to start the accessibility bus, the registrations with a registry that
// may first have to be started, and a bus's greeting get longer.
constexpr int kCallTimeoutMs = static_cast<int>(AtspiAccessibility::callTimeout.count());
constexpr int kLauncherTimeoutMs = 2000;
// A replacement that has begun editing waits this long for each edit: given up on sooner, a field
// that is merely slow would be left with its selection deleted and the text not inserted.
constexpr int kEditTimeoutMs = 2000;
// How often the launcher's IsEnabled is read again and a lost bus is tried again.
constexpr auto kRefreshPeriod = std::chrono::seconds(2);
// The most elements one search for an application's focused element visits, and the longest
// it takes: the thread reads no focus event meanwhile.
constexpr std::size_t kMaxVisitedElements = 4000;
constexpr auto kSearchLimit = std::chrono::milliseconds(1000);
// A process whose application was just searched for is not searched for again sooner.
constexpr auto kSearchPause = std::chrono::seconds(1);
// The longest that quitting waits for the thread.
constexpr auto kQuitLimit = std::chrono::milliseconds(1000);

constexpr const char* kRegistry = atspi::kRegistry;
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kEditableText = "org.a11y.atspi.EditableText";

}  // namespace

// The accessibility thread: it keeps the bus connections (atspi::Bus), follows the focus events
// into the table of applications (atspi::FocusTable), searches for the focused element of an
// application whose focus came before we listened (atspi::FocusSearch), and runs the queued
// work. Shared by its owner and its thread: when quitting cannot wait for the thread, the thread
// keeps what it uses alive until it ends.
class AtspiAccessibility::Worker : public std::enable_shared_from_this<Worker> {
 public:
  Worker() {
    dbus_threads_init_default();
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stopSignal_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }

  ~Worker() {
    if (wake_ >= 0) close(wake_);
    if (stopSignal_ >= 0) close(stopSignal_);
  }

  void start() {
    thread_ = std::thread([self = shared_from_this()] {
      self->run();
      {
        const std::lock_guard lock(self->mutex_);
        self->finished_ = true;
      }
      self->finishedChanged_.notify_all();
    });
  }

  // Asks the thread to end and waits for it at most `limit`. Every wait of the thread also
  // watches the stop signal, so it ends at once unless the operating system holds it; then it
  // is left to end by itself.
  void stop(std::chrono::milliseconds limit) {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stop_.store(true);
    if (stopSignal_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = write(stopSignal_, &one, sizeof one);
    }
    poke();
    bool ended = false;
    {
      std::unique_lock lock(mutex_);
      ended = finishedChanged_.wait_for(lock, limit, [this] { return finished_; });
    }
    if (ended) {
      thread_.join();
    } else {
      logger().notice("the accessibility thread did not end in time; it is left to end by itself");
      thread_.detach();
    }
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
    if (auto focus = table_.latestFocusOf(process)) return focus;
    {
      const std::lock_guard lock(mutex_);
      searchesWanted_.insert(process);
    }
    poke();
    return std::nullopt;
  }

  std::optional<FocusReading> currentReadingOf(const AtspiElement& element) {
    if (!element.process()) return std::nullopt;
    auto focus = table_.latestFocusOf(*element.process());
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
  // Every call of the thread: bounded by `timeoutMs` and by the stop signal.
  CallOutcome call(atspi::Bus* bus, const char* destination, const char* path,
                   const char* interface, const char* method, int timeoutMs,
                   const Arguments& append = {}) const {
    return bus->call(destination, path, interface, method, std::chrono::milliseconds(timeoutMs),
                     append);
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
      if (bus_ && !registered() && now >= nextRegistration_) registerEvents();
      if (session_ && (readEnabled || now >= nextEnabledRead)) {
        // A launcher that does not answer this time leaves the last answer standing.
        const auto enabled =
            atspi::readIsEnabled(*session_, std::chrono::milliseconds(kLauncherTimeoutMs));
        nextEnabledRead = Clock::now() + kRefreshPeriod;
        const std::lock_guard lock(mutex_);
        if (enabled) enabled_ = *enabled;
      }
      handleWindowManagerEvents();
      if (bus_) {
        bus_->dispatch();
        handleEvents();
        for (std::int32_t process : searches) searchProcess(process);
      }
      for (auto& job : jobs) job();

      if (bus_ && !bus_->isConnected()) dropBus();
      // Calls read what arrived meanwhile into the connection's queue, or dispatched it into the
      // events, where polling the socket would not see it.
      if (bus_ && (bus_->hasQueuedMessages() || !bus_->events().empty())) continue;
      waitForWork(atspi::nextWake({.busOpen = bus_ != nullptr,
                                   .sessionOpen = session_ != nullptr,
                                   .registered = registered(),
                                   .nextAttempt = nextAttempt,
                                   .nextEnabledRead = nextEnabledRead,
                                   .nextRegistration = nextRegistration_}));
    }
    dropBus();
    session_.reset();
    if (x_) xcb_disconnect(x_);
  }

  // Sleeps until `until`, or with nothing due by then until woken.
  void waitForWork(std::optional<Clock::time_point> until) {
    std::vector<pollfd> watched{{wake_, POLLIN, 0}, {stopSignal_, POLLIN, 0}};
    if (bus_ && bus_->descriptor() >= 0) watched.push_back({bus_->descriptor(), POLLIN, 0});
    if (x_) watched.push_back({xcb_get_file_descriptor(x_), POLLIN, 0});
    int timeoutMs = -1;
    if (until) {
      // Rounded up, as a wait that ends just before its time would only come round to wait
      // again; capped to fit poll's count.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
      timeoutMs = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    }
    // Nothing waiting in the connection's own queue: it was dispatched just before.
    poll(watched.data(), watched.size(), timeoutMs);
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

  std::unique_ptr<atspi::Bus> openBus(const std::string& address) const {
    return atspi::Bus::open(address, std::chrono::milliseconds(kLauncherTimeoutMs), stopSignal_);
  }

  // The accessibility bus: its address from AT_SPI_BUS_ADDRESS or the session bus's launcher,
  // a private connection of this thread, the signals we follow and the events registered with
  // the registry so that applications send them.
  void connect() {
    if (!session_) {
      // From the environment as it is now: libdbus would keep the address it read first.
      // With no address given, the user's bus in the runtime folder, where systemd and
      // dbus-broker keep it; libdbus's own fallbacks would wait with no deadline of ours.
      const char* sessionAddress = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      if (sessionAddress && *sessionAddress) {
        session_ = openBus(sessionAddress);
      } else if (runtime && *runtime) {
        const std::string socket = std::string(runtime) + "/bus";
        if (access(socket.c_str(), F_OK) == 0) session_ = openBus("unix:path=" + socket);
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
      const bool enabled =
          atspi::readIsEnabled(*session_, std::chrono::milliseconds(kLauncherTimeoutMs)) == true;
      const std::lock_guard lock(mutex_);
      enabled_ = enabled;
    }
    if (address.empty()) return settle();

    bus_ = openBus(address);
    if (!bus_) return settle();
    bus_->follow([this](const BusEvent& event) { noteEvent(event); });
    registerEvents();
    settle();
    // The application in front now has sent its focus event before we listened.
    if (activeProcess_) searchProcess(*activeProcess_);
  }

  bool registered() {
    const std::lock_guard lock(mutex_);
    return registered_;
  }

  // Asks the registry to have applications send the events we follow: when the bus is made,
  // when the registry's name gets a new owner (a restarted registry knows nothing of us), and
  // again later while no registration was answered. Not registered until one is.
  void registerEvents() {
    {
      const std::lock_guard lock(mutex_);
      registered_ = false;
    }
    const bool answered = bus_->registerEvents(std::chrono::milliseconds(kLauncherTimeoutMs));
    nextRegistration_ = Clock::now() + kRefreshPeriod;
    const std::lock_guard lock(mutex_);
    registered_ = answered;
  }

  void dropBus() {
    if (!bus_) return;
    bus_.reset();
    deferred_.clear();
    table_.clear();
    const std::lock_guard lock(mutex_);
    registered_ = false;
  }

  // Told of each event as the bus queues it. Until a focus event is read, the application's
  // focused element as the table has it may be one the user has left.
  void noteEvent(const BusEvent& event) {
    if (event.kind == BusEvent::Kind::focused) table_.setFocusUnread(event.sender, true);
  }

  // A focus event of the application waits to be read: the element being read is no longer
  // focused, and reading on would only delay the one that is.
  bool focusMovedOn(const std::string& busName) const { return bus_->focusEventWaits(busName); }

  // The events in their order; of an application's focus events only its last is read, and
  // selection moves are read once per element after the rest.
  void handleEvents() {
    while (bus_ && !bus_->events().empty()) {
      std::deque<BusEvent> batch;
      batch.swap(bus_->events());
      std::map<std::string, std::size_t> lastFocus;
      for (std::size_t index = 0; index < batch.size(); ++index) {
        if (batch[index].kind == BusEvent::Kind::focused) lastFocus[batch[index].sender] = index;
      }
      std::set<Reference> moved;
      for (std::size_t index = 0; index < batch.size(); ++index) {
        const auto& event = batch[index];
        switch (event.kind) {
          case BusEvent::Kind::focused:
            if (lastFocus[event.sender] != index) break;
            focusOrDefer(event.sender, event.path);
            moved.erase({event.sender, event.path});
            break;
          case BusEvent::Kind::selectionMoved:
            moved.insert({event.sender, event.path});
            break;
          case BusEvent::Kind::windowActivated: {
            const auto process = processOf(event.sender);
            if (!process || (x_ && process != activeProcess_) || table_.focusOf(event.sender)) {
              break;
            }
            if (!readDeferred(*process)) searchApplication(event.sender);
            break;
          }
          case BusEvent::Kind::nameVanished:
            deferred_.erase(event.sender);
            table_.erase(event.sender);
            break;
          case BusEvent::Kind::registryChanged:
            // The registry we registered with, started by our own registration, needs nothing.
            if (event.sender.empty()) {
              bus_->forgetRegistry();
              const std::lock_guard lock(mutex_);
              registered_ = false;
            } else if (event.sender != bus_->registeredWith()) {
              registerEvents();
            }
            break;
        }
      }
      for (const auto& [sender, path] : moved) rereadSelection(sender, path);
      bus_->dispatch();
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
    table_.forgetFocus(busName, false);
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

  // The process behind a bus name, asked of the bus daemon once per name.
  std::optional<std::int32_t> processOf(const std::string& busName) {
    if (const auto known = table_.processOf(busName)) return known;
    auto outcome =
        call(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "GetConnectionUnixProcessID", kCallTimeoutMs,
             [&](DBusMessageIter* arguments) { appendString(arguments, busName.c_str()); });
    const auto process = firstBasic<dbus_uint32_t>(outcome.reply.get(), DBUS_TYPE_UINT32);
    if (!process || *process == 0 || *process > 0x7fffffff) return std::nullopt;
    const auto known = static_cast<std::int32_t>(*process);
    table_.setProcess(busName, known);
    return known;
  }

  void reportUnanswered(const std::string& busName) {
    if (stop_.load()) return;  // the calls were given up for quitting, not unanswered
    logger().notice("application " + busName + " did not answer the accessibility bus within " +
                    std::to_string(kCallTimeoutMs) +
                    " ms: its windows are targeted as a whole, with no focused field");
  }

  // The element `path` of `busName` took the focus: read what a delivery needs of it and make
  // it the application's focused element. Given up as soon as a later focus event of the
  // application arrives, which is read instead.
  void focus(const std::string& busName, const std::string& path) {
    const auto process = processOf(busName);
    if (process && *process == ownProcess_) {  // our own windows are never targets
      table_.setFocusUnread(busName, focusMovedOn(busName));
      return;
    }
    auto role =
        call(bus_.get(), busName.c_str(), path.c_str(), kAccessible, "GetRole", kCallTimeoutMs);
    if (focusMovedOn(busName)) return;
    if (role.timedOut) return forgetFocus(busName, true);
    RoleReading reading = RoleReading::failed;
    if (const auto value = firstBasic<dbus_uint32_t>(role.reply.get(), DBUS_TYPE_UINT32)) {
      reading = *value == ATSPI_ROLE_PASSWORD_TEXT ? RoleReading::passwordText
                : *value == ATSPI_ROLE_TERMINAL    ? RoleReading::terminal
                : *value == ATSPI_ROLE_INVALID     ? RoleReading::noRole
                                                   : RoleReading::otherRole;
    }
    // A password field is known for one the moment its role is: the reads that follow take as
    // long again, and a dictation captured meanwhile must not take it for the field before.
    if (reading == RoleReading::passwordText) {
      table_.setFocus(busName,
                      std::make_shared<const AtspiElement>(busName, path, process, reading, false),
                      std::nullopt);
    }
    auto interfaces = call(bus_.get(), busName.c_str(), path.c_str(), kAccessible, "GetInterfaces",
                           kCallTimeoutMs);
    if (focusMovedOn(busName)) return;
    if (interfaces.timedOut) return forgetFocus(busName, true);
    const auto names = stringArray(interfaces.reply.get());
    const bool hasText = std::ranges::find(names, kText) != names.end();
    bool editable = std::ranges::find(names, kEditableText) != names.end();
    if (editable) {
      auto state =
          call(bus_.get(), busName.c_str(), path.c_str(), kAccessible, "GetState", kCallTimeoutMs);
      if (focusMovedOn(busName)) return;
      if (state.timedOut) return forgetFocus(busName, true);
      const auto words = stateWords(state.reply.get());
      editable = words && hasState(*words, ATSPI_STATE_EDITABLE);
    }
    std::optional<SelectedTextRange> selection;
    if (hasText) {
      bool timedOut = false;
      selection = readSelection(busName, path, timedOut);
      if (focusMovedOn(busName)) return;
      if (timedOut) return forgetFocus(busName, true);
    }
    table_.setFocus(busName,
                    std::make_shared<const AtspiElement>(busName, path, process, reading, editable),
                    selection);
  }

  void forgetFocus(const std::string& busName, bool unanswered) {
    if (unanswered) reportUnanswered(busName);
    table_.forgetFocus(busName, focusMovedOn(busName));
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
      // Any program on the bus may answer: a range that starts before the text or ends before
      // it starts belongs to no text.
      const std::int64_t length = std::int64_t{end} - std::int64_t{start};
      if (start < 0 || length < 0) return std::nullopt;
      return SelectedTextRange{start, length};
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

  void rereadSelection(const std::string& busName, const std::string& path) {
    const auto current = table_.focusOf(busName);
    if (!current || current->element->path() != path) return;
    bool timedOut = false;
    const auto selection = readSelection(busName, path, timedOut);
    if (timedOut) return forgetFocus(busName, true);
    table_.setSelection(busName, path, selection);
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
      if (!table_.focusOf(busName)) searchApplication(busName);
      return;
    }
  }

  // Finds an application's focused element by the bounded search and reads it, unless a focus
  // event of the application came meanwhile: focus events tell the truth from the moment we
  // listen, and that one is followed instead.
  void searchApplication(const std::string& busName) {
    const auto callOf = [this](const Reference& element, const char* method,
                               std::chrono::milliseconds timeout) {
      return bus_->call(element.first.c_str(), element.second.c_str(), kAccessible, method,
                        timeout);
    };
    const auto result =
        atspi::FocusSearch(
            callOf, {std::chrono::milliseconds(kCallTimeoutMs), kSearchLimit, kMaxVisitedElements},
            stop_)
            .focusedElementOf(busName);
    switch (result.outcome) {
      case atspi::FocusSearch::Outcome::found:
        break;
      case atspi::FocusSearch::Outcome::notFound:
        return;
      case atspi::FocusSearch::Outcome::unanswered:
        return reportUnanswered(busName);
      case atspi::FocusSearch::Outcome::outOfTime:
        if (stop_.load()) return;
        return logger().notice("the focused element of application " + busName +
                               " was not found within " + std::to_string(kSearchLimit.count()) +
                               " ms: its windows are targeted as a whole, with no focused field");
    }
    bus_->dispatch();
    if (!focusMovedOn(busName)) focus(result.element.first, result.element.second);
  }

  // Replaces the selection by deleting it and inserting `text` in its place. Once the deletion is
  // sent the edits are waited for to their longer deadline, and a refused insertion puts the
  // deleted text back: a replacement reported as failed has left the text as it was.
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
    if (!selection) return false;
    const auto start = static_cast<dbus_int32_t>(selection->location);
    const auto end = static_cast<dbus_int32_t>(selection->location + selection->length);
    std::string selected;
    if (selection->length > 0) {
      auto read = call(bus_.get(), name, path, kText, "GetText", kCallTimeoutMs,
                       [&](DBusMessageIter* arguments) {
                         appendInt(arguments, start);
                         appendInt(arguments, end);
                       });
      const auto readText = firstBasic<const char*>(read.reply.get(), DBUS_TYPE_STRING);
      if (!readText) return false;
      selected = *readText;
    }
    if (!job.beginEffect()) return false;
    if (selection->length > 0) {
      auto deleted = call(bus_.get(), name, path, kEditableText, "DeleteText", kEditTimeoutMs,
                          [&](DBusMessageIter* arguments) {
                            appendInt(arguments, start);
                            appendInt(arguments, end);
                          });
      if (firstBasic<dbus_bool_t>(deleted.reply.get(), DBUS_TYPE_BOOLEAN) != TRUE) {
        if (deleted.timedOut) reportUnfinishedEdit(element.busName());
        return false;
      }
    }
    const auto inserted = insertText(element, start, text, counting);
    if (inserted == true) return true;
    if (!inserted) {
      // The insertion may still come: putting the selection back now could leave both.
      reportUnfinishedEdit(element.busName());
    } else if (selection->length > 0 && insertText(element, start, selected, counting) != true) {
      reportUnfinishedEdit(element.busName());
    }
    return false;
  }

  // InsertText's answer: whether the field inserted the text, or nothing when it did not answer
  // in time and may still insert it.
  std::optional<bool> insertText(const AtspiElement& element, dbus_int32_t position,
                                 const std::string& text, TextCounting counting) {
    // The bus's strings end at a NUL: count what is sent, never more.
    const std::string_view sent(text.c_str());
    auto outcome =
        call(bus_.get(), element.busName().c_str(), element.path().c_str(), kEditableText,
             "InsertText", kEditTimeoutMs, [&](DBusMessageIter* arguments) {
               appendInt(arguments, position);
               appendString(arguments, sent.data());
               appendInt(arguments, textLength(sent, counting));
             });
    if (outcome.timedOut) return std::nullopt;
    return firstBasic<dbus_bool_t>(outcome.reply.get(), DBUS_TYPE_BOOLEAN) == TRUE;
  }

  void reportUnfinishedEdit(const std::string& busName) {
    if (stop_.load()) return;
    logger().notice("application " + busName +
                    " refused an edit of its selection or did not answer it within " +
                    std::to_string(kEditTimeoutMs) + " ms: its text may be left half edited");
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
  std::set<std::int32_t> searchesWanted_;
  std::deque<std::function<void()>> jobs_;
  bool finished_ = false;
  std::condition_variable finishedChanged_;
  // Shared with the callers under its own lock.
  atspi::FocusTable table_;

  // The thread's own.
  const std::int32_t ownProcess_ = static_cast<std::int32_t>(getpid());
  std::unique_ptr<atspi::Bus> session_;
  std::unique_ptr<atspi::Bus> bus_;
  // Focus taken in applications in the back, by bus name: the element's path.
  std::map<std::string, std::string> deferred_;
  std::map<std::int32_t, Clock::time_point> lastSearch_;
  Clock::time_point nextRegistration_;
  xcb_connection_t* x_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
  xcb_atom_t activeWindowAtom_ = XCB_ATOM_NONE;
  xcb_atom_t processAtom_ = XCB_ATOM_NONE;
  std::optional<std::int32_t> activeProcess_;
  std::int32_t searchedActive_ = 0;

  int wake_ = -1;
  // Written once, when the owner stops the thread; never read, so it stays readable.
  int stopSignal_ = -1;
  std::thread thread_;
};

AtspiAccessibility::AtspiAccessibility() : worker_(std::make_shared<Worker>()) {
  worker_->start();
}

AtspiAccessibility::~AtspiAccessibility() {
  worker_->stop(kQuitLimit);
}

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
