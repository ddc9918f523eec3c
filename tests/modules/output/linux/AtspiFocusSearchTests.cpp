#include "modules/output/linux/AtspiFocusSearch.h"

#include <atspi/atspi-constants.h>
#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

using namespace std::chrono_literals;

namespace quorvane::atspi {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

constexpr const char* kApplication = ":1.42";
constexpr const char* kRoot = "/org/a11y/atspi/accessible/root";
const FocusSearch::Limits kLimits{.call = 250ms, .total = 1000ms, .visits = 4000};

// An application's tree on a virtual clock: below the root, `fanout` showing children to each
// element down to `depth` (paths /n0, /n0/2, ...), each call answered after `answerTime`, or given
// up at its timeout when that is shorter.
struct FakeApplication {
  int fanout = 3;
  int depth = 7;
  std::string focused;
  std::chrono::microseconds answerTime{100};
  TimePoint now{};
  // The latest moment a call was allowed to run to.
  TimePoint latestEnd{};
  int calls = 0;

  CallOutcome call(const Reference& element, const char* method,
                   std::chrono::milliseconds timeout) {
    ++calls;
    latestEnd = std::max(latestEnd, now + timeout);
    if (answerTime > timeout) {
      now += timeout;
      return {{}, true};
    }
    now += answerTime;
    Message reply(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
    DBusMessageIter arguments;
    DBusMessageIter array;
    dbus_message_iter_init_append(reply.get(), &arguments);
    if (std::string_view(method) == "GetState") {
      dbus_uint32_t word = 1U << ATSPI_STATE_SHOWING;
      if (element.second == focused) word |= 1U << ATSPI_STATE_FOCUSED;
      dbus_message_iter_open_container(&arguments, DBUS_TYPE_ARRAY, "u", &array);
      dbus_message_iter_append_basic(&array, DBUS_TYPE_UINT32, &word);
      dbus_message_iter_close_container(&arguments, &array);
      return {std::move(reply), false};
    }
    const bool isRoot = element.second == kRoot;
    const auto level = isRoot ? 0 : std::ranges::count(element.second, '/');
    dbus_message_iter_open_container(&arguments, DBUS_TYPE_ARRAY, "(so)", &array);
    for (int index = 0; level < depth && index < fanout; ++index) {
      const std::string path = (isRoot ? "/n" : element.second + "/") + std::to_string(index);
      const char* name = kApplication;
      const char* childPath = path.c_str();
      DBusMessageIter child;
      dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &child);
      dbus_message_iter_append_basic(&child, DBUS_TYPE_STRING, &name);
      dbus_message_iter_append_basic(&child, DBUS_TYPE_OBJECT_PATH, &childPath);
      dbus_message_iter_close_container(&array, &child);
    }
    dbus_message_iter_close_container(&arguments, &array);
    return {std::move(reply), false};
  }

  FocusSearch::Result search(const std::atomic<bool>& stop) {
    return FocusSearch(
               [this](const Reference& element, const char* method,
                      std::chrono::milliseconds timeout) { return call(element, method, timeout); },
               kLimits, stop, [this] { return now; })
        .focusedElementOf(kApplication);
  }
};

// The last element of the depth-first walk: found only after the whole tree.
constexpr const char* kLastElement = "/n2/2/2/2/2/2/2";

TEST(AtspiFocusSearch, AnApplicationThatAnswersJustInTimeIsGivenUpOnAfterTheSearchsTime) {
  FakeApplication application;
  application.focused = kLastElement;
  application.answerTime = 200ms;
  const std::atomic<bool> stop{false};
  const auto start = application.now;

  const auto result = application.search(stop);

  EXPECT_EQ(result.outcome, FocusSearch::Outcome::outOfTime);
  // No call was allowed past the search's time, and nothing ran after it.
  EXPECT_LE(application.latestEnd - start, kLimits.total);
  EXPECT_LE(application.now - start, kLimits.total);
  EXPECT_LE(application.calls, 5);
}

TEST(AtspiFocusSearch, FindsTheFocusedElementOrTellsWhyNot) {
  struct Case {
    const char* name;
    std::string focused;
    std::chrono::microseconds answerTime;
    FocusSearch::Outcome outcome;
  };
  const Case cases[] = {
      // Some 6 500 calls of 0.1 ms: the whole tree within the time.
      {"the last of a quick tree", kLastElement, 100us, FocusSearch::Outcome::found},
      // The root's children, then the first child's state: two slow calls.
      {"near the root of a slow tree", "/n0", 200ms, FocusSearch::Outcome::found},
      {"no element focused", "", 100us, FocusSearch::Outcome::notFound},
      {"a call beyond its own timeout", kLastElement, 300ms, FocusSearch::Outcome::unanswered},
  };
  for (const auto& c : cases) {
    FakeApplication application;
    application.focused = c.focused;
    application.answerTime = c.answerTime;
    const std::atomic<bool> stop{false};
    const auto result = application.search(stop);
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
    if (c.outcome == FocusSearch::Outcome::found) {
      EXPECT_EQ(result.element, (Reference{kApplication, c.focused})) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvane::atspi
