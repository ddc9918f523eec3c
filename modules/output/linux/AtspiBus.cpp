/*
 * Wraps a private libdbus connection so that each method call has a deadline and can be abandoned
 * through a stop descriptor, and turns the accessibility signals it receives into queued events.
 * Bus::open connects and sends the bus greeting itself. follow installs the filter and the match
 * rules, and registerEvents then asks the registry to have applications send the focus, caret,
 * selection and window events. Dispatching, whether from dispatch() or while calls wait for their
 * replies, runs filter once it is installed; filter queues each recognised signal and hands it to
 * the callback given to follow. The free helpers build method calls and read strings, state words,
 * object references and the enabled flags out of replies.
 */
#include "modules/output/linux/AtspiBus.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace quorvane::atspi {

namespace {

using Clock = std::chrono::steady_clock;

// The events the registry is asked to have applications send, and the signals that carry them.
constexpr std::array<const char*, 5> kRegisteredEvents{
    "object:state-changed:focused", "object:text-caret-moved", "object:text-selection-changed",
    "window:activate", "focus:"};
// These rules mirror the registered events so the daemon routes those signals to this connection.
// The last rule adds the daemon's NameOwnerChanged, from which filter learns that the registry
// changed owner or that an application left the bus.
constexpr std::array<const char*, 6> kMatchRules{
    "type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged',arg0='focused'",
    "type='signal',interface='org.a11y.atspi.Event.Object',member='TextCaretMoved'",
    "type='signal',interface='org.a11y.atspi.Event.Object',member='TextSelectionChanged'",
    "type='signal',interface='org.a11y.atspi.Event.Window',member='Activate'",
    "type='signal',interface='org.a11y.atspi.Event.Focus',member='Focus'",
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged'"};

// Cancels before releasing, so a call still unanswered when the wait is given up is withdrawn from
// the connection rather than left pending in it.
struct PendingUnref {
  void operator()(DBusPendingCall* pending) const {
    if (!pending) return;
    dbus_pending_call_cancel(pending);
    dbus_pending_call_unref(pending);
  }
};
using Pending = std::unique_ptr<DBusPendingCall, PendingUnref>;

// Moves what the socket has and what waits to be sent, then hands each message that arrived to
// its pending call or to the connection's filters. Never waits.
void dispatchConnection(DBusConnection* connection) {
  // A timeout of 0 moves only what the socket can take or give right now. The loop then dispatches
  // until the incoming queue is empty.
  dbus_connection_read_write(connection, 0);
  while (dbus_connection_dispatch(connection) == DBUS_DISPATCH_DATA_REMAINS) {
  }
}

// Sends the requests together and waits for their replies at most `timeoutMs` in all, and not at
// all once `stop` can be read: libdbus's own blocking calls can be neither interrupted nor
// bounded while the connection is still authenticating. Messages that arrive meanwhile are
// dispatched (signals reach the connection's filters).
std::vector<CallOutcome> callAllWithDeadline(DBusConnection* connection,
                                             const std::vector<Message>& requests,
                                             std::chrono::milliseconds timeout, int stop) {
  // The same count serves as libdbus's own per-call timeout and as the overall deadline. A reply
  // that libdbus times out therefore arrives as a NoReply error, which is counted as timed out
  // below.
  const auto timeoutMs = static_cast<int>(timeout.count());
  std::vector<CallOutcome> outcomes(requests.size());
  std::vector<Pending> pending(requests.size());
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (std::size_t index = 0; index < requests.size(); ++index) {
    DBusPendingCall* sent = nullptr;
    // A null request or a failed send leaves its pending slot empty. Its outcome then has neither
    // a reply nor timedOut.
    if (requests[index] &&
        dbus_connection_send_with_reply(connection, requests[index].get(), &sent, timeoutMs)) {
      pending[index].reset(sent);
    }
  }
  // True while any call that was sent still lacks its reply.
  const auto waiting = [&] {
    return std::ranges::any_of(pending, [](const Pending& call) {
      return call && !dbus_pending_call_get_completed(call.get());
    });
  };
  // The descriptor stays -1 when the connection has no Unix descriptor. Then only the stop
  // descriptor is polled.
  int descriptor = -1;
  dbus_connection_get_unix_fd(connection, &descriptor);
  bool unanswered = false;
  for (;;) {
    dispatchConnection(connection);
    // Checked after every dispatch. If the connection dropped, unanswered stays false, so calls
    // still pending report no timeout.
    if (!waiting() || !dbus_connection_get_is_connected(connection)) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      unanswered = true;
      break;
    }
    // The stop descriptor comes first, and it is readable once the owner is stopping. POLLOUT is
    // asked for only while output is queued, because a writable socket would otherwise wake poll
    // at once.
    std::array<pollfd, 2> watched{{{stop, POLLIN, 0}, {descriptor, POLLIN, 0}}};
    if (dbus_connection_has_messages_to_send(connection)) watched[1].events |= POLLOUT;
    // A short slice at most: the authentication's own writes are not announced.
    poll(watched.data(), descriptor >= 0 ? 2 : 1,
         static_cast<int>(std::min<std::int64_t>(left, 20)));
    if (watched[0].revents & POLLIN) {  // stopping: what did not answer yet never will for us
      unanswered = true;
      break;
    }
  }
  // An unfinished call reports timedOut only when the deadline or a stop ended the wait. An error
  // reply named NoReply or Timeout counts as timed out; any other error leaves the outcome empty.
  for (std::size_t index = 0; index < requests.size(); ++index) {
    auto& outcome = outcomes[index];
    if (!pending[index]) continue;
    if (!dbus_pending_call_get_completed(pending[index].get())) {
      outcome.timedOut = unanswered;
      continue;
    }
    // Stealing hands ownership of the reply to Message.
    Message reply(dbus_pending_call_steal_reply(pending[index].get()));
    if (!reply) continue;
    if (dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_ERROR) {
      const char* name = dbus_message_get_error_name(reply.get());
      outcome.timedOut = name && (std::string_view(name) == DBUS_ERROR_NO_REPLY ||
                                  std::string_view(name) == DBUS_ERROR_TIMEOUT);
      continue;
    }
    outcome.reply = std::move(reply);
  }
  return outcomes;
}

}  // namespace

// libdbus reads a string argument through a pointer to the char pointer, hence &text.
void appendString(DBusMessageIter* arguments, const char* text) {
  dbus_message_iter_append_basic(arguments, DBUS_TYPE_STRING, &text);
}

void appendInt(DBusMessageIter* arguments, dbus_int32_t value) {
  dbus_message_iter_append_basic(arguments, DBUS_TYPE_INT32, &value);
}

// Reads the first argument as an array of strings and stops at the first element that is not a
// string. The result is empty when the reply is null or its first argument is not an array.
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

// Unlike stringArray, this keeps an unreadable reply (nothing) apart from an empty array (an empty
// vector).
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

// Reads an array of structs that begin with a string and an object path. A struct with any other
// layout is skipped, and a null field becomes an empty string.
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

// States are numbered across the words, so state 33 is bit 1 of word 1. A state beyond the last
// word reads as not set.
bool hasState(const std::vector<std::uint32_t>& words, unsigned state) {
  const auto index = static_cast<std::size_t>(state) / 32;
  return index < words.size() && (words[index] >> (state % 32)) & 1U;
}

// A null Message comes back when libdbus cannot create the call, and append then never runs. An
// empty append adds no arguments.
Message methodCall(const char* destination, const char* path, const char* interface,
                   const char* method, const Arguments& append) {
  Message request(dbus_message_new_method_call(destination, path, interface, method));
  if (request && append) {
    DBusMessageIter arguments;
    dbus_message_iter_init_append(request.get(), &arguments);
    append(&arguments);
  }
  return request;
}

// Returns nullptr when opening fails, when Hello yields no name in time, or when the name cannot
// be set. The Bus destroyed with it closes the connection. stopSignal is the descriptor that every
// later call polls.
std::unique_ptr<Bus> Bus::open(const std::string& address, std::chrono::milliseconds timeout,
                               int stopSignal) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
  // The error's text is discarded; only a null connection counts as failure.
  dbus_error_free(&error);
  if (!connection) return nullptr;
  std::unique_ptr<Bus> bus(new Bus(connection, stopSignal));
  // Keeps a lost bus from ending the process.
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  // The greeting is ours: libdbus's (dbus_bus_register) waits with no deadline, also for a bus
  // that accepts and never authenticates.
  auto hello = bus->call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello", timeout);
  const auto name = firstBasic<const char*>(hello.reply.get(), DBUS_TYPE_STRING);
  // Tells libdbus the unique name the daemon assigned in reply to Hello.
  if (!name || !*name || !dbus_bus_set_unique_name(connection, *name)) return nullptr;
  return bus;
}

Bus::Bus(DBusConnection* connection, int stopSignal)
    : connection_(connection), stopSignal_(stopSignal) {}

// The filter is removed only if follow added it. The private connection is closed before its last
// reference goes.
Bus::~Bus() {
  if (following_) dbus_connection_remove_filter(connection_, &Bus::filter, this);
  dbus_connection_close(connection_);
  dbus_connection_unref(connection_);
}

CallOutcome Bus::call(const char* destination, const char* path, const char* interface,
                      const char* method, std::chrono::milliseconds timeout,
                      const Arguments& append) {
  std::vector<Message> requests;
  requests.push_back(methodCall(destination, path, interface, method, append));
  // front() is valid because exactly one request was passed. A null request yields an empty
  // outcome.
  return std::move(callAll(requests, timeout).front());
}

std::vector<CallOutcome> Bus::callAll(const std::vector<Message>& requests,
                                      std::chrono::milliseconds timeout) {
  return callAllWithDeadline(connection_, requests, timeout, stopSignal_);
}

// Calling this again replaces the callback, adds the filter only once and sends the match rules
// again. With a null error argument, dbus_bus_add_match does not wait for the daemon's answer.
void Bus::follow(std::function<void(const BusEvent&)> noted) {
  noted_ = std::move(noted);
  if (!following_) dbus_connection_add_filter(connection_, &Bus::filter, this, nullptr);
  following_ = true;
  for (const char* rule : kMatchRules) dbus_bus_add_match(connection_, rule, nullptr);
}

// Each RegisterEvent carries the event name, an empty string array and an empty string. Success
// means at least one reply came back; registeredWith_ then holds the sender of the last such
// reply.
bool Bus::registerEvents(std::chrono::milliseconds timeout) {
  // Sent together, so that a registry that has to be started first, or does not answer, takes
  // one deadline and not five.
  std::vector<Message> requests;
  for (const char* event : kRegisteredEvents) {
    requests.push_back(methodCall(kRegistry, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
                                  "RegisterEvent", [event](DBusMessageIter* arguments) {
                                    appendString(arguments, event);
                                    DBusMessageIter none;
                                    dbus_message_iter_open_container(arguments, DBUS_TYPE_ARRAY,
                                                                     "s", &none);
                                    dbus_message_iter_close_container(arguments, &none);
                                    appendString(arguments, "");
                                  }));
  }
  // Cleared first, so that a round in which every call fails reports false instead of keeping an
  // earlier sender.
  registeredWith_.clear();
  for (const auto& outcome : callAll(requests, timeout)) {
    const char* sender = outcome.reply ? dbus_message_get_sender(outcome.reply.get()) : nullptr;
    if (sender) registeredWith_ = sender;
  }
  return !registeredWith_.empty();
}

void Bus::dispatch() {
  dispatchConnection(connection_);
}

// Scans the queued events for a focus gain whose sender is busName.
bool Bus::focusEventWaits(const std::string& busName) const {
  return std::ranges::any_of(events_, [&](const BusEvent& event) {
    return event.kind == BusEvent::Kind::focused && event.sender == busName;
  });
}

bool Bus::isConnected() {
  return dbus_connection_get_is_connected(connection_);
}

bool Bus::hasQueuedMessages() {
  return dbus_connection_get_dispatch_status(connection_) == DBUS_DISPATCH_DATA_REMAINS;
}

// Returns -1 when libdbus gives no Unix descriptor for the connection.
int Bus::descriptor() {
  int descriptor = -1;
  return dbus_connection_get_unix_fd(connection_, &descriptor) ? descriptor : -1;
}

// Each event is handed to the follow callback as it is queued, from within dispatching.
void Bus::queue(BusEvent event) {
  events_.push_back(std::move(event));
  if (noted_) noted_(events_.back());
}

// Non-signal messages pass through so that method replies reach their pending calls.
// NameOwnerChanged is also left unhandled, so any other filter still sees it. Each recognised
// accessibility signal is marked handled.
DBusHandlerResult Bus::filter(DBusConnection*, DBusMessage* message, void* data) {
  auto* self = static_cast<Bus*>(data);
  if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_SIGNAL) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  const std::string_view interface(
      dbus_message_get_interface(message) ? dbus_message_get_interface(message) : "");
  const std::string_view member(dbus_message_get_member(message) ? dbus_message_get_member(message)
                                                                 : "");
  const char* sender = dbus_message_get_sender(message);
  const char* path = dbus_message_get_path(message);
  if (interface == "org.freedesktop.DBus" && member == "NameOwnerChanged") {
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &before,
                               DBUS_TYPE_STRING, &after, DBUS_TYPE_INVALID) ||
        !name || !after) {
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    // A change of the registry's owner is queued with the new owner, which is empty when the
    // registry left. Any other name is queued only when it lost its owner.
    if (std::string_view(name) == kRegistry) {
      self->queue({BusEvent::Kind::registryChanged, after, {}});
    } else if (*after == '\0') {
      self->queue({BusEvent::Kind::nameVanished, name, {}});
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  // An accessibility event needs both sender and path, since together they name the element.
  if (!sender || !path) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  if (interface == "org.a11y.atspi.Event.Object" && member == "StateChanged") {
    DBusMessageIter arguments;
    const char* kind = nullptr;
    dbus_int32_t gained = 0;
    // StateChanged carries the state name and then an integer. Only "focused" with a value of 1, a
    // gained focus, is queued.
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
      self->queue({BusEvent::Kind::focused, sender, path});
    }
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  if (interface == "org.a11y.atspi.Event.Focus" && member == "Focus") {
    self->queue({BusEvent::Kind::focused, sender, path});
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  // Both caret moves and selection changes are queued as the same kind.
  if (interface == "org.a11y.atspi.Event.Object" &&
      (member == "TextCaretMoved" || member == "TextSelectionChanged")) {
    self->queue({BusEvent::Kind::selectionMoved, sender, path});
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  if (interface == "org.a11y.atspi.Event.Window" && member == "Activate") {
    self->queue({BusEvent::Kind::windowActivated, sender, path});
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// Asks the accessibility launcher for the org.a11y.Status properties. Returns nothing when no
// readable array arrives, for example after the timeout. Returns true when IsEnabled or
// ScreenReaderEnabled is a boolean set to true; other keys and non-boolean values are ignored.
std::optional<bool> readIsEnabled(Bus& session, std::chrono::milliseconds timeout) {
  auto outcome = session.call(
      "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "GetAll", timeout,
      [](DBusMessageIter* arguments) { appendString(arguments, "org.a11y.Status"); });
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

}  // namespace quorvane::atspi
