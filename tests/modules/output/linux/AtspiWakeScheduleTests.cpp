#include "modules/output/linux/AtspiWakeSchedule.h"

#include <gtest/gtest.h>

#include <optional>

using namespace std::chrono_literals;

namespace quorvane::atspi {
namespace {

// A moment on the thread's clock; the times below are taken relative to it, long past ones
// included, as a schedule holds them once their work was last done.
const WakeSchedule::TimePoint kNow{1h};

TEST(AtspiWakeSchedule, OnlyWhatIsDueWakesTheThread) {
  struct Case {
    const char* name;
    bool busOpen;
    bool sessionOpen;
    bool registered;
    std::optional<WakeSchedule::TimePoint> wake;
  };
  // Every time is long past except the one that is due, unless none is.
  const Case cases[] = {
      {"an accessibility bus of its own, with no session bus", true, false, true, std::nullopt},
      {"a registered bus and the launcher to ask", true, true, true, kNow + 2s},
      {"a bus whose registry has not answered", true, false, false, kNow + 1s},
      {"no bus, no session bus", false, false, false, kNow + 3s},
  };
  for (const auto& c : cases) {
    const WakeSchedule schedule{
        .busOpen = c.busOpen,
        .sessionOpen = c.sessionOpen,
        .registered = c.registered,
        .nextAttempt = c.busOpen ? kNow - 50s : kNow + 3s,
        .nextEnabledRead = c.sessionOpen ? kNow + 2s : kNow - 40s,
        .nextRegistration = c.busOpen && !c.registered ? kNow + 1s : kNow - 30s};
    EXPECT_EQ(nextWake(schedule), c.wake) << c.name;
  }
}

TEST(AtspiWakeSchedule, TheEarliestOfWhatIsDueComesFirst) {
  WakeSchedule schedule{.busOpen = true,
                        .sessionOpen = true,
                        .registered = false,
                        .nextAttempt = kNow - 10s,
                        .nextEnabledRead = kNow + 2s,
                        .nextRegistration = kNow + 1s};
  EXPECT_EQ(nextWake(schedule), kNow + 1s);
  schedule.nextRegistration = kNow + 3s;
  EXPECT_EQ(nextWake(schedule), kNow + 2s);

  // Without a bus there is no registry to register with, and the next attempt to open one counts.
  schedule.busOpen = false;
  schedule.nextRegistration = kNow - 5s;
  schedule.nextAttempt = kNow + 500ms;
  EXPECT_EQ(nextWake(schedule), kNow + 500ms);
}

}  // namespace
}  // namespace quorvane::atspi
