// Another program on a private accessibility bus, for the tests of the accessibility thread. By
// its options it is the session's accessibility launcher (org.a11y.Bus, reporting assistive
// technologies on), the registry (org.a11y.atspi.Registry, taking event registrations, or holding
// them unanswered) and an application whose elements /field/1, /field/2, ... are text fields
// answering every call after a delay, with a window of its own on the display of DISPLAY when
// asked (--window). Commands on standard input:
//   focus A B  the fields A to B take the focus one after the other, as fast as signals go out
//   answer     held registrations are answered, and later ones at once
// It writes "ready" when it is on the bus, "register <event>" for each registration it receives
// and "sent" when a focus burst is out.
#include <atspi/atspi-constants.h>
#include <dbus/dbus.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The launcher, registry and application roles can be combined in one process. passwordField
// defaults to 0, so only an element at /field/0 answers as password text. The selection range is
// answered for every field alike.
struct Options {
  const char* address = nullptr;
  bool launcher = false;
  bool registry = false;
  bool holdRegistrations = false;
  bool application = false;
  bool window = false;
  int delayMs = 0;
  int passwordField = 0;
  bool hasSelection = false;
  dbus_int32_t selectionStart = 0;
  dbus_int32_t selectionEnd = 0;
};

// The single connection every reply and signal goes through. heldRegistrations keeps references to
// RegisterEvent calls until an "answer" command replies to them.
DBusConnection* connection = nullptr;
std::vector<DBusMessage*> heldRegistrations;

void replyEmpty(DBusMessage* call) {
  DBusMessage* reply = dbus_message_new_method_return(call);
  dbus_connection_send(connection, reply, nullptr);
  dbus_message_unref(reply);
}

// Builds one {sv} dictionary entry whose variant holds a boolean.
void appendBooleanEntry(DBusMessageIter* dictionary, const char* key, dbus_bool_t value) {
  DBusMessageIter entry;
  DBusMessageIter variant;
  dbus_message_iter_open_container(dictionary, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &variant);
  dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &value);
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(dictionary, &entry);
}

// The launcher's org.a11y.Status: assistive technologies are on.
void answerStatus(DBusMessage* call) {
  DBusMessage* reply = dbus_message_new_method_return(call);
  DBusMessageIter arguments;
  DBusMessageIter dictionary;
  dbus_message_iter_init_append(reply, &arguments);
  dbus_message_iter_open_container(&arguments, DBUS_TYPE_ARRAY, "{sv}", &dictionary);
  appendBooleanEntry(&dictionary, "IsEnabled", TRUE);
  appendBooleanEntry(&dictionary, "ScreenReaderEnabled", FALSE);
  dbus_message_iter_close_container(&arguments, &dictionary);
  dbus_connection_send(connection, reply, nullptr);
  dbus_message_unref(reply);
}

// An empty a(so) array, so the registry lists no applications.
void answerNoChildren(DBusMessage* call) {
  DBusMessage* reply = dbus_message_new_method_return(call);
  DBusMessageIter arguments;
  DBusMessageIter children;
  dbus_message_iter_init_append(reply, &arguments);
  dbus_message_iter_open_container(&arguments, DBUS_TYPE_ARRAY, "(so)", &children);
  dbus_message_iter_close_container(&arguments, &children);
  dbus_connection_send(connection, reply, nullptr);
  dbus_message_unref(reply);
}

// Answers -1 for a missing path or another prefix. The suffix goes through atoi, so "/field/3"
// gives 3 and a non-numeric suffix gives 0.
int fieldOf(const char* path) {
  constexpr std::string_view prefix = "/field/";
  const std::string_view text(path ? path : "");
  if (!text.starts_with(prefix)) return -1;
  return std::atoi(std::string(text.substr(prefix.size())).c_str());
}

// What a text field of the application answers.
void answerField(const Options& options, DBusMessage* call) {
  // The delay runs on the only loop thread before any reply, errors included. The whole process
  // stalls meanwhile: other calls, commands and focus bursts all wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(options.delayMs));
  const int field = fieldOf(dbus_message_get_path(call));
  const std::string_view member(dbus_message_get_member(call));
  DBusMessage* reply = dbus_message_new_method_return(call);
  DBusMessageIter arguments;
  dbus_message_iter_init_append(reply, &arguments);
  if (field < 0) {
    dbus_message_unref(reply);
    reply = dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_OBJECT, "no such element");
  } else if (member == "GetRole") {
    // The password role goes to the one field numbered passwordField; every other path under
    // /field/ answers as an entry.
    const dbus_uint32_t role =
        field == options.passwordField ? ATSPI_ROLE_PASSWORD_TEXT : ATSPI_ROLE_ENTRY;
    dbus_message_iter_append_basic(&arguments, DBUS_TYPE_UINT32, &role);
  } else if (member == "GetInterfaces") {
    DBusMessageIter names;
    dbus_message_iter_open_container(&arguments, DBUS_TYPE_ARRAY, "s", &names);
    for (const char* name :
         {"org.a11y.atspi.Accessible", "org.a11y.atspi.Text", "org.a11y.atspi.EditableText"}) {
      dbus_message_iter_append_basic(&names, DBUS_TYPE_STRING, &name);
    }
    dbus_message_iter_close_container(&arguments, &names);
  } else if (member == "GetState") {
    // The 64-bit state set is sent as two 32-bit words, low word first.
    std::uint64_t bits = (1ULL << ATSPI_STATE_EDITABLE) | (1ULL << ATSPI_STATE_FOCUSED) |
                         (1ULL << ATSPI_STATE_SHOWING);
    DBusMessageIter words;
    dbus_message_iter_open_container(&arguments, DBUS_TYPE_ARRAY, "u", &words);
    for (int shift : {0, 32}) {
      const auto word = static_cast<dbus_uint32_t>(bits >> shift);
      dbus_message_iter_append_basic(&words, DBUS_TYPE_UINT32, &word);
    }
    dbus_message_iter_close_container(&arguments, &words);
  } else if (member == "GetNSelections") {
    const dbus_int32_t count = options.hasSelection ? 1 : 0;
    dbus_message_iter_append_basic(&arguments, DBUS_TYPE_INT32, &count);
  } else if (member == "GetSelection") {
    dbus_message_iter_append_basic(&arguments, DBUS_TYPE_INT32, &options.selectionStart);
    dbus_message_iter_append_basic(&arguments, DBUS_TYPE_INT32, &options.selectionEnd);
  } else if (member == "Get") {  // the caret offset
    DBusMessageIter variant;
    const dbus_int32_t offset = 0;
    dbus_message_iter_open_container(&arguments, DBUS_TYPE_VARIANT, "i", &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &offset);
    dbus_message_iter_close_container(&arguments, &variant);
  } else {
    dbus_message_unref(reply);
    reply = dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_METHOD, "not a field's method");
  }
  dbus_connection_send(connection, reply, nullptr);
  dbus_message_unref(reply);
}

void handle(const Options& options, DBusMessage* message) {
  // Only method calls are answered; signals and replies that arrive are ignored.
  if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) return;
  const std::string_view member(dbus_message_get_member(message));
  const char* destination = dbus_message_get_destination(message);
  const std::string_view to(destination ? destination : "");
  // The launcher answers only GetAll. Other calls to that name get no reply at all.
  if (to == "org.a11y.Bus" && options.launcher && member == "GetAll") return answerStatus(message);
  if (to == "org.a11y.atspi.Registry" && options.registry) {
    if (member == "RegisterEvent") {
      const char* event = nullptr;
      // When the arguments do not parse, the event stays null and an empty event name is reported.
      dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &event, DBUS_TYPE_INVALID);
      std::printf("register %s\n", event ? event : "");
      std::fflush(stdout);
      if (options.holdRegistrations) {
        // An extra reference is taken because the main loop drops its own after handle() returns.
        dbus_message_ref(message);
        heldRegistrations.push_back(message);
        return;
      }
      return replyEmpty(message);
    }
    if (member == "GetChildren") return answerNoChildren(message);
    // Other registry calls go unanswered.
    return;
  }
  // In an application, every remaining call is answered as a field, whatever destination it names.
  if (options.application) answerField(options, message);
}

// A broadcast StateChanged signal from the field's path: kind "focused", detail1 1 for gained,
// detail2 0, and an int 0 as the variant.
void emitFocus(int field) {
  const std::string path = "/field/" + std::to_string(field);
  DBusMessage* signal =
      dbus_message_new_signal(path.c_str(), "org.a11y.atspi.Event.Object", "StateChanged");
  DBusMessageIter arguments;
  DBusMessageIter variant;
  const char* kind = "focused";
  const dbus_int32_t gained = 1;
  const dbus_int32_t none = 0;
  dbus_message_iter_init_append(signal, &arguments);
  dbus_message_iter_append_basic(&arguments, DBUS_TYPE_STRING, &kind);
  dbus_message_iter_append_basic(&arguments, DBUS_TYPE_INT32, &gained);
  dbus_message_iter_append_basic(&arguments, DBUS_TYPE_INT32, &none);
  dbus_message_iter_open_container(&arguments, DBUS_TYPE_VARIANT, "i", &variant);
  dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &none);
  dbus_message_iter_close_container(&arguments, &variant);
  dbus_connection_send(connection, signal, nullptr);
  dbus_message_unref(signal);
}

// When there is no reply, the atom comes back as XCB_ATOM_NONE. std::free accepts the null
// pointer.
xcb_atom_t atom(xcb_connection_t* x, const char* name) {
  auto cookie = xcb_intern_atom(x, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(x, cookie, nullptr);
  const xcb_atom_t found = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return found;
}

// A mapped top-level window that names this process, so that the window manager can make it
// the active window.
xcb_connection_t* openWindow() {
  xcb_connection_t* x = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(x)) return nullptr;
  // The window goes on the first screen's root.
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
  const xcb_window_t window = xcb_generate_id(x);
  xcb_create_window(x, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 200, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  const auto process = static_cast<std::uint32_t>(getpid());
  // _NET_WM_PID carries this process's id, which X11Session::activeWindow() reads as the active
  // window's process.
  xcb_change_property(x, XCB_PROP_MODE_REPLACE, window, atom(x, "_NET_WM_PID"), XCB_ATOM_CARDINAL,
                      32, 1, &process);
  xcb_map_window(x, window);
  xcb_flush(x);
  return x;
}

// One command from standard input; false at its end.
bool command(Options& options, std::string& pending) {
  // One read may carry part of a line or several lines. An unfinished tail stays in `pending` for
  // the next call.
  char buffer[256];
  const auto count = read(STDIN_FILENO, buffer, sizeof buffer);
  if (count <= 0) return false;
  pending.append(buffer, static_cast<std::size_t>(count));
  for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
    const std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    int first = 0;
    int last = 0;
    // All signals of a burst are queued before one flush. When A is greater than B, nothing is
    // sent but "sent" is still printed.
    if (std::sscanf(line.c_str(), "focus %d %d", &first, &last) == 2) {
      for (int field = first; field <= last; ++field) emitFocus(field);
      dbus_connection_flush(connection);
      std::printf("sent\n");
      std::fflush(stdout);
    } else if (line == "answer") {
      options.holdRegistrations = false;
      for (DBusMessage* held : heldRegistrations) {
        replyEmpty(held);
        dbus_message_unref(held);
      }
      heldRegistrations.clear();
      dbus_connection_flush(connection);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // --hold-registrations also makes this process the registry. An unknown option, or one missing
  // its values, exits with 2.
  for (int i = 1; i < argc; ++i) {
    const std::string_view option(argv[i]);
    if (option == "--address" && i + 1 < argc) {
      options.address = argv[++i];
    } else if (option == "--launcher") {
      options.launcher = true;
    } else if (option == "--registry") {
      options.registry = true;
    } else if (option == "--hold-registrations") {
      options.registry = true;
      options.holdRegistrations = true;
    } else if (option == "--application") {
      options.application = true;
    } else if (option == "--window") {
      options.window = true;
    } else if (option == "--delay-ms" && i + 1 < argc) {
      options.delayMs = std::atoi(argv[++i]);
    } else if (option == "--password-field" && i + 1 < argc) {
      options.passwordField = std::atoi(argv[++i]);
    } else if (option == "--selection" && i + 2 < argc) {
      options.hasSelection = true;
      options.selectionStart = static_cast<dbus_int32_t>(std::strtol(argv[++i], nullptr, 10));
      options.selectionEnd = static_cast<dbus_int32_t>(std::strtol(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (!options.address) return 2;
  DBusError error;
  dbus_error_init(&error);
  // A private connection; dbus_bus_register sends the Hello that gives it a unique name.
  connection = dbus_connection_open_private(options.address, &error);
  if (!connection || !dbus_bus_register(connection, &error)) {
    std::fprintf(stderr, "no bus: %s\n", error.message ? error.message : "");
    return 1;
  }
  for (const auto& [wanted, name] : {std::pair{options.launcher, "org.a11y.Bus"},
                                     std::pair{options.registry, "org.a11y.atspi.Registry"}}) {
    // With DO_NOT_QUEUE, a name already owned fails at once instead of queueing, and the process
    // exits with 1.
    if (wanted && dbus_bus_request_name(connection, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
                      DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      std::fprintf(stderr, "%s is taken\n", name);
      return 1;
    }
  }
  xcb_connection_t* display = options.window ? openWindow() : nullptr;
  if (options.window && !display) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  // "ready" comes only after the names are owned and any window is mapped, so
  // AccessibilityPeer::start() covers both.
  std::printf("ready\n");
  std::fflush(stdout);

  std::string pending;
  int descriptor = -1;
  dbus_connection_get_unix_fd(connection, &descriptor);
  for (;;) {
    pollfd watched[] = {{STDIN_FILENO, POLLIN, 0}, {descriptor, POLLIN, 0}};
    // Sending can read what arrived into the connection's queue, where the socket shows nothing.
    const bool queued =
        dbus_connection_get_dispatch_status(connection) == DBUS_DISPATCH_DATA_REMAINS;
    // poll blocks with no time limit unless messages already sit in the connection's queue.
    poll(watched, 2, queued ? 0 : -1);
    // End of standard input ends the peer with 0, so closing its pipe stops it.
    if ((watched[0].revents & (POLLIN | POLLHUP)) && !command(options, pending)) return 0;
    // A zero timeout moves socket data into the queue and writes out what is pending. It answers
    // false once the bus is gone, which ends the process.
    if (!dbus_connection_read_write(connection, 0)) return 0;
    while (DBusMessage* message = dbus_connection_pop_message(connection)) {
      handle(options, message);
      dbus_message_unref(message);
    }
    // Replies from handle() go out before the loop blocks again in poll.
    dbus_connection_flush(connection);
  }
}
