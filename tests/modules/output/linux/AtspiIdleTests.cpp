// The accessibility thread at rest: given an accessibility bus of its own and no session bus, as
// a desktop that sets AT_SPI_BUS_ADDRESS may be, it sleeps until there is something to do.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/output/linux/AtspiAccessibility.h"
#include "modules/output/linux/testing/AccessibilityBusPeers.h"
#include "tests/modules/output/linux/SavedEnvironment.h"

using namespace std::chrono_literals;

namespace quorvane {
namespace {

std::set<std::string> threadsOfThisProcess() {
  std::set<std::string> threads;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] != '.') threads.insert(entry->d_name);
    }
    closedir(tasks);
  }
  return threads;
}

// The processor time a thread of this process has used, user and system; nothing once it ended.
std::optional<std::chrono::milliseconds> processorTimeOf(const std::string& thread) {
  std::ifstream file("/proc/self/task/" + thread + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The fields after the command's name, which is in parentheses and may hold spaces: state is
  // the third field, utime and stime the 14th and 15th.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  if (values.size() < 13) return std::nullopt;
  const long ticks = std::stol(values[11]) + std::stol(values[12]);
  return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

TEST(AtspiIdle, WithAnAccessibilityBusAndNoSessionBusTheThreadSleeps) {
  const testing::SavedEnvironment saved(
      {"AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "DISPLAY"});
  testing::PrivateAccessibilityBus bus;
  ASSERT_TRUE(bus.start()) << "a bus daemon of the test's own is needed";
  // Only the accessibility bus: no session bus by any road, and no X display, whose events
  // would wake the thread for reasons of their own.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("DISPLAY");

  const auto earlier = threadsOfThisProcess();
  auto accessibility = std::make_unique<AtspiAccessibility>();
  ASSERT_TRUE(accessibility->waitUntilSettled(10s));
  std::vector<std::string> started;
  for (const auto& thread : threadsOfThisProcess()) {
    if (!earlier.contains(thread)) started.push_back(thread);
  }
  ASSERT_EQ(started.size(), 1U) << "the accessibility thread, and no other";
  const auto before = processorTimeOf(started.front());

  // Idle time is what is measured here, so it is waited out: past the 2 s after which the
  // launcher's IsEnabled would be read again, had the thread a session bus to ask.
  std::this_thread::sleep_for(4s);
  const auto after = processorTimeOf(started.front());
  accessibility.reset();

  ASSERT_TRUE(before && after);
  // A thread that polls without waiting uses most of a processor for 2 s of this.
  const auto used = *after - *before;
  EXPECT_LT(used, 100ms) << used.count() << " ms of processor time";
}

}  // namespace
}  // namespace quorvane
