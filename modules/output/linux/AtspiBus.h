#pragma once

#include <dbus/dbus.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane {

// The accessibility thread's D-Bus connections and the calls it makes on them: every call has a
// deadline of ours and ends at once when the stop signal (an eventfd written once, when the
// thread is to end) becomes readable, also while the connection is still authenticating, where
// libdbus's own blocking calls could be neither bounded nor interrupted. Used by one thread.
namespace atspi {

struct MessageUnref {
  void operator()(DBusMessage* message) const {
    if (message) dbus_message_unref(message);
  }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// How one call ended: answered (with the reply), refused with an error, or not answered in time
// (or given up because the thread is stopping).
struct CallOutcome {
  Message reply;
  bool timedOut = false;
};

using Arguments = std::function<void(DBusMessageIter*)>;

Message methodCall(const char* destination, const char* path, const char* interface,
                   const char* method, const Arguments& append = {});
void appendString(DBusMessageIter* arguments, const char* text);
void appendInt(DBusMessageIter* arguments, dbus_int32_t value);

// The first argument of a reply, when it has the basic type `type` (also inside a variant).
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

std::vector<std::string> stringArray(DBusMessage* reply);
// The state words of a GetState reply.
std::optional<std::vector<std::uint32_t>> stateWords(DBusMessage* reply);
bool hasState(const std::vector<std::uint32_t>& words, unsigned state);
// The (bus name, path) references of a GetChildren reply.
using Reference = std::pair<std::string, std::string>;
std::vector<Reference> references(DBusMessage* reply);

// What the bus told the accessibility thread, copied out of the message while it is dispatched
// and handled after dispatching, so that no call is ever made from inside a dispatch.
struct BusEvent {
  enum class Kind { focused, selectionMoved, windowActivated, nameVanished, registryChanged };
  Kind kind;
  // The sending application; for registryChanged the registry's new owner (empty: none).
  std::string sender;
  std::string path;
};

constexpr const char* kRegistry = "org.a11y.atspi.Registry";

// One private connection, greeted (Hello) within the deadline. On the accessibility bus it also
// follows the accessibility events (follow()) and registers them with the registry.
class Bus {
 public:
  // Nothing when the bus cannot be reached or does not greet within `timeout`.
  static std::unique_ptr<Bus> open(const std::string& address, std::chrono::milliseconds timeout,
                                   int stopSignal);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  CallOutcome call(const char* destination, const char* path, const char* interface,
                   const char* method, std::chrono::milliseconds timeout,
                   const Arguments& append = {});
  // Sends the requests together and waits for all their replies at most `timeout` in all.
  std::vector<CallOutcome> callAll(const std::vector<Message>& requests,
                                   std::chrono::milliseconds timeout);

  // Collects the accessibility events and the bus's name changes into events(); `noted` is told
  // of each as it is queued (during a dispatch: it must not call the bus).
  void follow(std::function<void(const BusEvent&)> noted);
  // Asks the registry to have applications send the events followed, all five at once; whether
  // it answered any. registeredWith() is then the registry's unique name.
  bool registerEvents(std::chrono::milliseconds timeout);
  const std::string& registeredWith() const { return registeredWith_; }
  void forgetRegistry() { registeredWith_.clear(); }

  // Moves what the socket has and hands each message to its pending call or to events(). Never
  // waits.
  void dispatch();
  std::deque<BusEvent>& events() { return events_; }
  // A focus event of `busName` waits in events().
  bool focusEventWaits(const std::string& busName) const;

  bool isConnected();
  // Messages were read into the connection's own queue, where polling the socket sees nothing.
  bool hasQueuedMessages();
  int descriptor();

 private:
  Bus(DBusConnection* connection, int stopSignal);
  static DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void* data);
  void queue(BusEvent event);

  DBusConnection* connection_;
  int stopSignal_;
  bool following_ = false;
  std::function<void(const BusEvent&)> noted_;
  std::deque<BusEvent> events_;
  std::string registeredWith_;
};

// Whether the desktop has assistive technologies on: org.a11y.Status IsEnabled, or
// ScreenReaderEnabled, either of which makes toolkits expose their widgets. Nothing when the
// launcher does not answer.
std::optional<bool> readIsEnabled(Bus& session, std::chrono::milliseconds timeout);

}  // namespace atspi
}  // namespace quorvane
