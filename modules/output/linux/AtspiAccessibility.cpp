#include "modules/output/linux/AtspiAccessibility.h"

#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <string_view>
#include <vector>

namespace quorvane {

namespace {

// How long one call may wait for an application or the registry, in milliseconds; the second
// value is the grace given to applications that have just started.
constexpr int kCallTimeoutMs = 1000;
constexpr int kStartupTimeoutMs = 3000;
// The most elements one search for the focused element visits.
constexpr std::size_t kMaxVisitedElements = 4000;

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Reads and clears `error`: whether the call failed.
bool failed(GError*& error) {
  if (!error) return false;
  g_error_free(error);
  error = nullptr;
  return true;
}

// Whether the desktop has assistive technologies on: org.a11y.Status IsEnabled, or
// ScreenReaderEnabled, either of which makes toolkits expose their widgets. Nothing when the
// accessibility bus launcher does not answer.
std::optional<bool> readIsEnabled(DBusConnection* bus) {
  DBusMessage* call = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus",
                                                   "org.freedesktop.DBus.Properties", "GetAll");
  if (!call) return std::nullopt;
  const char* interface = "org.a11y.Status";
  dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_INVALID);
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, kCallTimeoutMs, &error);
  dbus_message_unref(call);
  if (!reply) {
    dbus_error_free(&error);
    return std::nullopt;
  }
  std::optional<bool> enabled;
  DBusMessageIter properties;
  if (dbus_message_iter_init(reply, &properties) &&
      dbus_message_iter_get_arg_type(&properties) == DBUS_TYPE_ARRAY) {
    enabled = false;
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
  }
  dbus_message_unref(reply);
  return enabled;
}

}  // namespace

AtspiElement::AtspiElement(AtspiAccessible* accessible) : accessible_(accessible) {}

AtspiElement::~AtspiElement() {
  g_object_unref(accessible_);
}

AtspiAccessibility::~AtspiAccessibility() {
  forgetApplication();
  if (sessionBus_) {
    dbus_connection_close(sessionBus_);
    dbus_connection_unref(sessionBus_);
  }
}

bool AtspiAccessibility::connected() {
  if (state_ != State::untried) return state_ == State::connected;
  state_ = State::unavailable;
  // 0: connected now, 1: already connected by this process; anything else: no bus, and then no
  // other call of the library may be made.
  const int status = atspi_init();
  if (status != 0 && status != 1) return false;
  atspi_set_timeout(kCallTimeoutMs, kStartupTimeoutMs);
  // The library would otherwise keep states and children up to date from events, which arrive
  // only when the main loop turns: a focus change just made could be missed.
  GObjectPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return false;
  atspi_accessible_set_cache_mask(desktop.get(), ATSPI_CACHE_NONE);

  DBusError error;
  dbus_error_init(&error);
  sessionBus_ = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  if (sessionBus_) {
    dbus_connection_set_exit_on_disconnect(sessionBus_, FALSE);
  } else {
    dbus_error_free(&error);
  }
  state_ = State::connected;
  return true;
}

bool AtspiAccessibility::isEnabled() {
  if (!connected() || !sessionBus_) return false;
  if (readIsEnabled(sessionBus_) != true) return false;
  GObjectPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return false;
  GError* error = nullptr;
  atspi_accessible_get_child_count(desktop.get(), &error);
  return !failed(error);
}

AtspiAccessible* AtspiAccessibility::applicationOf(std::int32_t processIdentifier) {
  if (application_ && applicationProcess_ == processIdentifier) return application_;
  forgetApplication();
  GObjectPtr<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return nullptr;
  GError* error = nullptr;
  const gint applications = atspi_accessible_get_child_count(desktop.get(), &error);
  if (failed(error)) return nullptr;
  for (gint index = 0; index < applications; ++index) {
    GObjectPtr<AtspiAccessible> candidate(
        atspi_accessible_get_child_at_index(desktop.get(), index, &error));
    if (failed(error) || !candidate) continue;
    const guint process = atspi_accessible_get_process_id(candidate.get(), &error);
    if (failed(error) || process != static_cast<guint>(processIdentifier)) continue;
    application_ = candidate.release();
    applicationProcess_ = processIdentifier;
    return application_;
  }
  return nullptr;
}

void AtspiAccessibility::forgetApplication() {
  if (application_) g_object_unref(application_);
  application_ = nullptr;
  applicationProcess_ = 0;
}

std::shared_ptr<const AtspiElement> AtspiAccessibility::focusedElement(
    std::int32_t processIdentifier) {
  if (!connected() || processIdentifier <= 0) return nullptr;
  // The application found last time is searched first; when it no longer answers (it quit, and
  // its process number may be someone else's now) it is looked up again once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    AtspiAccessible* application = applicationOf(processIdentifier);
    if (!application) return nullptr;
    bool searchFailed = false;
    auto focused = searchFocused(application, searchFailed);
    if (!searchFailed) return focused;
    forgetApplication();
  }
  return nullptr;
}

std::shared_ptr<const AtspiElement> AtspiAccessibility::searchFocused(AtspiAccessible* application,
                                                                      bool& searchFailed) {
  // Depth first through what is showing; hidden subtrees and the transient children of large
  // views (tables, lists) are not searched. Any failed call ends the search.
  std::vector<GObjectPtr<AtspiAccessible>> pending;
  pending.emplace_back(static_cast<AtspiAccessible*>(g_object_ref(application)));
  std::size_t visited = 0;
  bool isApplication = true;
  GError* error = nullptr;
  while (!pending.empty() && visited < kMaxVisitedElements) {
    GObjectPtr<AtspiAccessible> node = std::move(pending.back());
    pending.pop_back();
    ++visited;
    if (!isApplication) {
      GObjectPtr<AtspiStateSet> states(atspi_accessible_get_state_set(node.get()));
      if (!states || atspi_state_set_contains(states.get(), ATSPI_STATE_DEFUNCT)) {
        searchFailed = true;
        return nullptr;
      }
      if (atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED)) {
        return std::make_shared<const AtspiElement>(node.release());
      }
      if (!atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING) ||
          atspi_state_set_contains(states.get(), ATSPI_STATE_MANAGES_DESCENDANTS)) {
        continue;
      }
    }
    isApplication = false;
    const gint children = atspi_accessible_get_child_count(node.get(), &error);
    if (failed(error)) {
      searchFailed = true;
      return nullptr;
    }
    // Pushed in reverse so that the first child is searched first.
    for (gint index = children - 1; index >= 0; --index) {
      GObjectPtr<AtspiAccessible> child(
          atspi_accessible_get_child_at_index(node.get(), index, &error));
      if (failed(error)) {
        searchFailed = true;
        return nullptr;
      }
      if (child) pending.push_back(std::move(child));
    }
  }
  return nullptr;
}

bool AtspiAccessibility::isFocused(const AtspiElement& element) {
  if (!connected()) return false;
  GObjectPtr<AtspiStateSet> states(atspi_accessible_get_state_set(element.accessible()));
  return states && atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED) &&
         !atspi_state_set_contains(states.get(), ATSPI_STATE_DEFUNCT);
}

std::optional<std::int32_t> AtspiAccessibility::processOf(const AtspiElement& element) {
  if (!connected()) return std::nullopt;
  GError* error = nullptr;
  const guint process = atspi_accessible_get_process_id(element.accessible(), &error);
  if (failed(error) || process == 0 || process > 0x7fffffff) return std::nullopt;
  return static_cast<std::int32_t>(process);
}

std::optional<SelectedTextRange> AtspiAccessibility::selectedRange(const AtspiElement& element) {
  if (!connected()) return std::nullopt;
  GObjectPtr<AtspiText> text(atspi_accessible_get_text_iface(element.accessible()));
  if (!text) return std::nullopt;
  GError* error = nullptr;
  const gint selections = atspi_text_get_n_selections(text.get(), &error);
  if (failed(error)) return std::nullopt;
  if (selections > 0) {
    AtspiRange* range = atspi_text_get_selection(text.get(), 0, &error);
    if (failed(error) || !range) return std::nullopt;
    const SelectedTextRange selected{range->start_offset, range->end_offset - range->start_offset};
    g_free(range);
    return selected;
  }
  const gint caret = atspi_text_get_caret_offset(text.get(), &error);
  if (failed(error) || caret < 0) return std::nullopt;
  return SelectedTextRange{caret, 0};
}

RoleReading AtspiAccessibility::role(const AtspiElement& element) {
  if (!connected()) return RoleReading::failed;
  GError* error = nullptr;
  const AtspiRole role = atspi_accessible_get_role(element.accessible(), &error);
  if (failed(error)) return RoleReading::failed;
  if (role == ATSPI_ROLE_PASSWORD_TEXT) return RoleReading::passwordText;
  if (role == ATSPI_ROLE_INVALID) return RoleReading::noRole;
  return RoleReading::otherRole;
}

}  // namespace quorvane
