// The accessibility thread against programs of the test's own on a private bus: a launcher, a
// registry and an application whose fields answer slowly. Each test has its own bus daemon.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "modules/output/linux/AtspiAccessibility.h"
#include "modules/output/linux/LinuxOutputOperatingSystem.h"
#include "modules/output/linux/testing/AccessibilityBusPeers.h"
#include "modules/output/linux/testing/ForeignApplication.h"
#include "modules/output/linux/testing/PrivateDesktop.h"
#include "tests/modules/output/linux/SavedEnvironment.h"

using namespace std::chrono_literals;

namespace quorvane {
namespace {

using Clock = std::chrono::steady_clock;
using testing::AccessibilityPeer;

// Looks at `condition` until it holds or `limit` has passed; whether it held.
template <class Condition>
bool holdsWithin(std::chrono::milliseconds limit, Condition condition) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The tests point the thread at servers of their own through the environment; the next test in
// the same program finds it as this one did.
struct LiveAccessibilityTest : ::testing::Test {
  testing::SavedEnvironment environment{"DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                        "AT_SPI_BUS_ADDRESS"};
};

// Gives the application's first field the focus until `read` holds, at most 10 s. On a busy
// machine a read of a slow field may run out of time, and the field is then not known until it
// takes the focus again; a read has time to end (its five calls at most 250 ms each) before the
// focus is given again.
template <class Condition>
bool focusUntilRead(AccessibilityPeer& application, Condition read) {
  auto nextFocus = Clock::now();
  return holdsWithin(10s, [&] {
    if (read()) return true;
    if (Clock::now() >= nextFocus) {
      application.send("focus 0 0");
      nextFocus = Clock::now() + 2s;
    }
    return false;
  });
}

struct AtspiAccessibilityTest : LiveAccessibilityTest {
  testing::PrivateAccessibilityBus bus;
  std::optional<AccessibilityPeer> desktop;

  // The bus with a launcher that reports assistive technologies on and a registry.
  void startDesktop(QStringList registry = {QStringLiteral("--registry")}) {
    // With no display the thread reads every application's focus at once.
    unsetenv("DISPLAY");
    ASSERT_TRUE(bus.start());
    desktop.emplace(bus.address(), QStringList{QStringLiteral("--launcher")} + registry);
    ASSERT_TRUE(desktop->start(10s));
  }
};

TEST_F(AtspiAccessibilityTest, APasswordFieldAtTheEndOfAFocusBurstIsKnownWithin300Milliseconds) {
  startDesktop();
  AccessibilityPeer application(
      bus.address(),
      {QStringLiteral("--application"), QStringLiteral("--delay-ms"), QStringLiteral("40"),
       QStringLiteral("--password-field"), QStringLiteral("10")});
  ASSERT_TRUE(application.start(10s));
  AtspiAccessibility accessibility;
  ASSERT_TRUE(holdsWithin(10s, [&] { return accessibility.isEnabled(); }));
  const auto process = application.processIdentifier();

  const auto fieldOf = [&](const char* path) {
    const auto reading = accessibility.focusedElement(process);
    return reading && reading->element->path() == path;
  };
  ASSERT_TRUE(focusUntilRead(application, [&] { return fieldOf("/field/0"); }));

  // Ten fields take the focus one after the other, the last a password field. While the focus
  // events are unread the reading says so; the password field is read without the nine others.
  const auto sent = Clock::now();
  application.send("focus 1 10");
  bool unreadSeen = false;
  bool staleAndSettled = false;
  const bool known = holdsWithin(2s, [&] {
    const auto reading = accessibility.focusedElement(process);
    if (!reading) return false;
    const bool password = reading->element->role() == RoleReading::passwordText;
    if (!password && reading->focusUnread) unreadSeen = true;
    if (!password && !reading->focusUnread && unreadSeen) staleAndSettled = true;
    return password && !reading->focusUnread;
  });
  const auto elapsed = Clock::now() - sent;
  ASSERT_TRUE(known);
  EXPECT_LT(elapsed, 300ms)
      << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  EXPECT_EQ(accessibility.focusedElement(process)->element->path(), "/field/10");
  EXPECT_TRUE(unreadSeen);
  EXPECT_FALSE(staleAndSettled);
}

// The same burst in the frontmost application, as the text output sees it: a target captured
// while the burst is unread may be the password field, so whether it is secure is undetermined
// (not history-eligible, copied as a secret) until the password field is read.
using AtspiAccessibilityDesktopTest = LiveAccessibilityTest;

TEST_F(AtspiAccessibilityDesktopTest, ATargetCapturedDuringAFocusBurstIsOfUndeterminedSecurity) {
  testing::PrivateDesktop desktop;
  ASSERT_TRUE(desktop.start()) << desktop.error();
  testing::PrivateAccessibilityBus bus;
  ASSERT_TRUE(bus.start());
  AccessibilityPeer services(bus.address(),
                             {QStringLiteral("--launcher"), QStringLiteral("--registry")});
  ASSERT_TRUE(services.start(10s));
  AccessibilityPeer application(
      bus.address(),
      {QStringLiteral("--application"), QStringLiteral("--window"), QStringLiteral("--delay-ms"),
       QStringLiteral("40"), QStringLiteral("--password-field"), QStringLiteral("10")});
  ASSERT_TRUE(application.start(10s));
  const auto process = application.processIdentifier();
  ASSERT_TRUE(holdsWithin(10s, [&] { return testing::clientWindowOf(process) != 0; }));
  ASSERT_TRUE(testing::requestActivation(testing::clientWindowOf(process)));
  ASSERT_TRUE(holdsWithin(10s, [&] { return testing::activeWindowProcess() == process; }));

  LinuxOutputOperatingSystem os;
  ASSERT_TRUE(holdsWithin(10s, [&] { return os.isAccessibilityTrusted(); }));
  const auto pathOf = [](const TextOutputTarget& target) {
    const auto* element = dynamic_cast<const AtspiElement*>(target.focusToken().get());
    return element ? element->path() : std::string();
  };
  ASSERT_TRUE(focusUntilRead(application, [&] {
    const auto target = os.captureTarget();
    return target && pathOf(*target) == "/field/0";
  }));
  EXPECT_EQ(os.isSecure(*os.captureTarget()), std::optional<bool>(false));

  application.send("focus 1 10");
  bool undeterminedSeen = false;
  bool notSecureAfterwards = false;
  bool currentWhileUndetermined = false;
  ASSERT_TRUE(holdsWithin(2s, [&] {
    const auto target = os.captureTarget();
    if (!target) return false;
    const auto secure = os.isSecure(*target);
    if (!secure) {
      undeterminedSeen = true;
      // Nor is it pasted into: the focus it was captured with may have moved.
      if (os.isCurrentTarget(*target)) currentWhileUndetermined = true;
    }
    if (secure == std::optional<bool>(false) && undeterminedSeen) notSecureAfterwards = true;
    return secure == std::optional<bool>(true);
  }));
  EXPECT_TRUE(undeterminedSeen);
  EXPECT_FALSE(notSecureAfterwards);
  EXPECT_FALSE(currentWhileUndetermined);
  EXPECT_EQ(pathOf(*os.captureTarget()), "/field/10");
}

// Another application's first selection (INT32_MIN, 1) has no length a text can have: the
// element is kept with no selection read.
TEST_F(AtspiAccessibilityTest, ASelectionNoTextCanHaveIsRefused) {
  startDesktop();
  struct Case {
    const char* start;
    const char* end;
    std::optional<SelectedTextRange> expected;
  };
  const Case cases[] = {
      {"-2147483648", "1", std::nullopt},
      {"2147483647", "-2147483648", std::nullopt},
      {"5", "2", std::nullopt},
      {"-1", "-1", std::nullopt},
      {"3", "7", SelectedTextRange{3, 4}},
      {"0", "2147483647", SelectedTextRange{0, 2147483647}},
  };
  AtspiAccessibility accessibility;
  ASSERT_TRUE(holdsWithin(10s, [&] { return accessibility.isEnabled(); }));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + ", " + c.end);
    AccessibilityPeer application(bus.address(),
                                  {QStringLiteral("--application"), QStringLiteral("--selection"),
                                   QString::fromUtf8(c.start), QString::fromUtf8(c.end)});
    ASSERT_TRUE(application.start(10s));
    application.send("focus 1 1");
    std::optional<FocusReading> reading;
    ASSERT_TRUE(holdsWithin(10s, [&] {
      reading = accessibility.focusedElement(application.processIdentifier());
      return reading.has_value();
    }));
    EXPECT_EQ(reading->selection, c.expected);
  }
}

TEST_F(AtspiAccessibilityTest, ARestartedRegistryGetsTheRegistrationsAgain) {
  startDesktop({});
  AccessibilityPeer registry(bus.address(), {QStringLiteral("--registry")});
  ASSERT_TRUE(registry.start(10s));
  AtspiAccessibility accessibility;
  ASSERT_TRUE(holdsWithin(10s, [&] { return accessibility.isEnabled(); }));
  EXPECT_TRUE(registry.waitForLines("register focus:", 1, 10s));

  registry.kill();
  ASSERT_TRUE(holdsWithin(10s, [&] { return !accessibility.isEnabled(); }));

  // The registrations reach the new registry as soon as its name appears, well before the
  // retry that follows a registration nobody answered. It holds its answers: until it has
  // answered, nothing is registered.
  AccessibilityPeer restarted(bus.address(), {QStringLiteral("--hold-registrations")});
  ASSERT_TRUE(restarted.start(10s));
  const auto appeared = Clock::now();
  ASSERT_TRUE(restarted.waitForLines("register focus:", 1, 10s));
  const auto registeredAfter = Clock::now() - appeared;
  EXPECT_LT(registeredAfter, 500ms)
      << std::chrono::duration_cast<std::chrono::milliseconds>(registeredAfter).count();
  EXPECT_FALSE(accessibility.isEnabled());
  restarted.send("answer");
  EXPECT_TRUE(holdsWithin(10s, [&] { return accessibility.isEnabled(); }));
  EXPECT_GE(restarted.countOf("register object:state-changed:focused"), 1);
}

std::size_t threadCount() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

// Quitting while the thread waits on a bus that does not answer: the owner is gone within 1 s,
// and so is the thread, which gave up the wait rather than being left in it.
TEST_F(AtspiAccessibilityTest, QuittingWaitsAtMostASecondForARegistryThatNeverAnswers) {
  startDesktop({});
  AccessibilityPeer registry(bus.address(), {QStringLiteral("--hold-registrations")});
  ASSERT_TRUE(registry.start(10s));
  const auto before = threadCount();
  auto accessibility = std::make_unique<AtspiAccessibility>();
  ASSERT_TRUE(registry.waitForLines("register object:state-changed:focused", 1, 10s));
  const auto quitting = Clock::now();
  accessibility.reset();
  EXPECT_LT(Clock::now() - quitting, 1s);
  EXPECT_TRUE(holdsWithin(100ms, [&] { return threadCount() <= before; }));
}

// A socket at `address` (a path, or an abstract name after a NUL) that accepts connections and
// never says a word; its accept() gives up after 10 s. -1 when it cannot be made, with errno.
int listenSilentlyAt(const std::string& address) {
  sockaddr_un socketAddress{};
  socketAddress.sun_family = AF_UNIX;
  if (address.size() >= sizeof socketAddress.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  address.copy(socketAddress.sun_path, address.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  timeval limit{10, 0};
  if (bind(listener, reinterpret_cast<sockaddr*>(&socketAddress), length) != 0 ||
      listen(listener, 8) != 0 ||
      setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    const int error = errno;
    close(listener);
    errno = error;
    return -1;
  }
  return listener;
}

using AtspiAccessibilityQuitTest = LiveAccessibilityTest;

// The bus accepts the thread's connection and never greets it. Quitting ends the thread within
// 1 s: the greeting's wait gives up on the stop, and the thread is not left behind.
TEST_F(AtspiAccessibilityQuitTest, QuittingWaitsAtMostASecondForABusThatAcceptsAndStaysSilent) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const std::string path = folder.filePath(QStringLiteral("silent")).toStdString();
  const int listener = listenSilentlyAt(path);
  ASSERT_GE(listener, 0);
  const std::string bus = "unix:path=" + path;
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  setenv("AT_SPI_BUS_ADDRESS", bus.c_str(), 1);
  unsetenv("DISPLAY");

  const auto before = threadCount();
  auto accessibility = std::make_unique<AtspiAccessibility>();
  // Once the thread's connection is accepted, it waits for a greeting that never comes.
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const auto quitting = Clock::now();
  accessibility.reset();
  EXPECT_LT(Clock::now() - quitting, 1s);
  // Ended and joined, not left in the greeting: the bus is still there and still silent.
  EXPECT_TRUE(holdsWithin(100ms, [&] { return threadCount() <= before; }));
  close(accepted);
  close(listener);
}

// An X server that accepts and never answers holds the thread in the window manager's
// connection, where no stop reaches it: quitting leaves the thread behind within 1 s, and the
// thread, freed later, ends on what it owns.
TEST_F(AtspiAccessibilityQuitTest, AThreadHeldByTheSystemIsLeftBehindAndEndsOnItsOwn) {
  // Xlib and xcb try a display's abstract socket first: a free display number of the test's own,
  // with no file in the X socket folder.
  int display = 5000 + static_cast<int>(getpid() % 20000);
  int listener = -1;
  for (int tries = 0; tries < 100; ++tries, ++display) {
    listener =
        listenSilentlyAt(std::string(1, '\0') + "/tmp/.X11-unix/X" + std::to_string(display));
    if (listener >= 0 || errno != EADDRINUSE) break;
  }
  ASSERT_GE(listener, 0) << "no silent X server: " << std::strerror(errno);
  setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-no-bus", 1);
  unsetenv("AT_SPI_BUS_ADDRESS");

  const auto before = threadCount();
  auto accessibility = std::make_unique<AtspiAccessibility>();
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const auto quitting = Clock::now();
  accessibility.reset();
  // It waits 1 s for the thread; the rest is room for a busy machine. A quit that waited for
  // the thread would never return here.
  EXPECT_LT(Clock::now() - quitting, 2s);

  // The server goes away: the thread gets out of the connection and ends.
  close(accepted);
  close(listener);
  EXPECT_TRUE(holdsWithin(10s, [&] { return threadCount() <= before; }));
}

}  // namespace
}  // namespace quorvane

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
