/*
 * Tests LoginItemCoordinator, which reads a status and runs register and unregister actions
 * through three injected closures. It also tests XdgAutostartLoginItem, which writes a desktop
 * entry into an autostart folder and reports its state as raw status values. A fake service
 * records each action and either throws a set failure or moves to the next status. The XDG tests
 * cover the write-read-remove round trip, refusal to touch entries it does not recognise, locating
 * the program file, and quoting of the Exec line.
 */
#include "app/dictation/LoginItemCoordinator.h"

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/dictation/XdgAutostartLoginItem.h"
#include "tests/app/TestSupport.h"

namespace quorvane {
namespace {

struct FakeService {
  int status = LoginItemServiceStatus::notRegistered;
  std::optional<std::string> failure;
  std::vector<std::string> calls;

  LoginItemCoordinator coordinator() {
    // Builds an action that logs its name, then throws the set failure, or else moves the status
    // to after.
    auto act = [this](const char* name, int after) {
      return [this, name, after] {
        calls.push_back(name);
        if (failure) throw std::runtime_error(*failure);
        status = after;
      };
    };
    return LoginItemCoordinator([this] { return LoginItemServiceStatus{status}; },
                                act("register", LoginItemServiceStatus::enabled),
                                act("unregister", LoginItemServiceStatus::notRegistered));
  }
};

TEST(LoginItemCoordinatorTest, ReadsNotFoundAsNotRegisteredAndCarriesOtherValues) {
  FakeService service;
  auto coordinator = service.coordinator();
  service.status = LoginItemServiceStatus::enabled;
  EXPECT_EQ(coordinator.status().rawValue, LoginItemServiceStatus::notRegistered)
      << "nothing is read at construction";
  // Raw values pass through unchanged after refresh, including 7, which has no named constant.
  for (int raw : {LoginItemServiceStatus::enabled, LoginItemServiceStatus::requiresApproval, 7}) {
    service.status = raw;
    coordinator.refresh();
    EXPECT_EQ(coordinator.status().rawValue, raw);
  }
  // notFound is the only value shown being rewritten, to notRegistered.
  service.status = LoginItemServiceStatus::notFound;
  coordinator.refresh();
  EXPECT_EQ(coordinator.status().rawValue, LoginItemServiceStatus::notRegistered);
}

TEST(LoginItemCoordinatorTest, AFailureIsKeptAcrossRefreshesUntilASuccess) {
  FakeService service;
  auto coordinator = service.coordinator();
  service.failure = "The autostart entry could not be written: disk full";
  // A failing register leaves the status as it was and keeps the error text; refresh does not
  // clear it.
  coordinator.setEnabled(true);
  EXPECT_EQ(coordinator.actionError(), service.failure);
  EXPECT_EQ(coordinator.status().rawValue, LoginItemServiceStatus::notRegistered);
  coordinator.refresh();
  EXPECT_EQ(coordinator.actionError(), service.failure);

  service.failure.reset();
  service.status = LoginItemServiceStatus::enabled;
  // With the service enabled, setEnabled(false) runs unregister; its success clears the kept
  // error, and the calls log shows one attempt of each.
  coordinator.setEnabled(false);
  EXPECT_EQ(coordinator.actionError(), std::nullopt);
  EXPECT_EQ(coordinator.status().rawValue, LoginItemServiceStatus::notRegistered);
  EXPECT_EQ(service.calls, (std::vector<std::string>{"register", "unregister"}));
}

class XdgAutostartLoginItemTest : public ::testing::Test {
 protected:
  test::TemporaryFolder folder;
  // The program path contains a space, which forces quoting in the Exec line checked below.
  XdgAutostartLoginItem item{folder / "autostart", "/opt/Quorvane App/bin/quorvane"};
  std::filesystem::path entry = folder / "autostart" / "quorvane.desktop";
};

TEST_F(XdgAutostartLoginItemTest, RegisterStatusAndUnregisterRoundTrip) {
  EXPECT_EQ(item.status().rawValue, LoginItemServiceStatus::notRegistered);
  // Unregistering with no entry present does not throw.
  item.unregisterItem();  // nothing to remove

  item.registerItem();
  EXPECT_EQ(item.status().rawValue, LoginItemServiceStatus::enabled);
  const std::string text = test::readFile(entry);
  EXPECT_NE(text.find("Exec=\"/opt/Quorvane App/bin/quorvane\"\n"), std::string::npos) << text;

  // The desktop's startup settings switched it off; registering again switches it back on.
  test::writeFile(entry, text + "Hidden=true\n");
  // A Hidden=true line turns the status into requiresApproval; registering again rewrites the
  // entry back to enabled.
  EXPECT_EQ(item.status().rawValue, LoginItemServiceStatus::requiresApproval);
  item.registerItem();
  EXPECT_EQ(item.status().rawValue, LoginItemServiceStatus::enabled);

  item.unregisterItem();
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(item.status().rawValue, LoginItemServiceStatus::notRegistered);
}

TEST_F(XdgAutostartLoginItemTest, ForeignMalformedOrLinkedEntriesAreLeftUntouched) {
  std::filesystem::create_directories(folder / "autostart");
  // These cover another program's entry, text that is no desktop entry, and an entry with this
  // program's marker but a line without an equals sign.
  const std::vector<std::string> foreign{
      "[Desktop Entry]\nType=Application\nExec=someone-else\n",
      "not a desktop entry at all",
      "[Desktop Entry]\nX-Quorvane-LoginItem=true\nno equals sign here\n",
  };
  for (const std::string& contents : foreign) {
    test::writeFile(entry, contents);
    EXPECT_EQ(item.status().rawValue, XdgAutostartLoginItem::foreignEntry) << contents;
    // For each one, status reports foreignEntry and both actions throw, leaving the file byte for
    // byte as it was.
    EXPECT_THROW(item.registerItem(), XdgAutostartLoginItem::Error);
    EXPECT_THROW(item.unregisterItem(), XdgAutostartLoginItem::Error);
    EXPECT_EQ(test::readFile(entry), contents);
  }
  std::filesystem::remove(entry);
  test::writeFile(folder / "target.desktop", XdgAutostartLoginItem::entryText("/usr/bin/x"));
  // A symlink counts as foreign even when its target is a valid entry, and unregister keeps the
  // link.
  std::filesystem::create_symlink(folder / "target.desktop", entry);
  EXPECT_EQ(item.status().rawValue, XdgAutostartLoginItem::foreignEntry);
  EXPECT_THROW(item.unregisterItem(), XdgAutostartLoginItem::Error);
  EXPECT_TRUE(std::filesystem::is_symlink(entry));
}

TEST_F(XdgAutostartLoginItemTest, WithoutAProgramFileNothingIsWrittenAndTheStatusSaysSo) {
  std::optional<std::filesystem::path> program;
  // The program locator is read on each call, so status follows it as the test changes program.
  XdgAutostartLoginItem located(folder / "autostart", [&program] { return program; });
  EXPECT_EQ(located.status().rawValue, XdgAutostartLoginItem::programMissing);
  EXPECT_THROW(located.registerItem(), XdgAutostartLoginItem::Error);
  EXPECT_FALSE(std::filesystem::exists(entry));

  program = "/usr/bin/quorvane";
  located.registerItem();
  EXPECT_EQ(located.status().rawValue, LoginItemServiceStatus::enabled);
  // The program went away under an entry of ours: the entry would start nothing.
  program.reset();
  EXPECT_EQ(located.status().rawValue, XdgAutostartLoginItem::programMissing);
  // Our own entry is still removed when the program is missing.
  located.unregisterItem();
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Somebody else's entry stays the news, with or without a program.
  test::writeFile(entry, "[Desktop Entry]\nType=Application\nExec=someone-else\n");
  EXPECT_EQ(located.status().rawValue, XdgAutostartLoginItem::foreignEntry);
}

TEST(XdgAutostartProgramTest, ThePathStartedFromWinsAndADeletedImageIsNeverUsed) {
  const std::set<std::filesystem::path> programs{"/usr/bin/quorvane", "/home/u/dev/build/quorvane",
                                                 "/opt/q/quorvane"};
  auto isProgram = [&](const std::filesystem::path& file) { return programs.contains(file); };
  struct Case {
    std::string startedAs;
    std::optional<std::filesystem::path> image;
    std::optional<std::filesystem::path> expected;
  };
  const std::vector<Case> cases{
      // Replaced while running: the kernel's name ends in " (deleted)", the new file is there.
      {"/usr/bin/quorvane", "/usr/bin/quorvane (deleted)", "/usr/bin/quorvane"},
      {"quorvane", "/usr/bin/quorvane (deleted)", "/usr/bin/quorvane"},
      {"./build/quorvane", "/home/u/dev/build/quorvane", "/home/u/dev/build/quorvane"},
      {"../dev/build/../build/quorvane", std::nullopt, "/home/u/dev/build/quorvane"},
      // Started through a link or a name that no longer resolves: the running image.
      {"/gone/quorvane", "/opt/q/quorvane", "/opt/q/quorvane"},
      {"", "/opt/q/quorvane", "/opt/q/quorvane"},
      // Removed altogether: nothing to start.
      {"/usr/bin/quorvane-old", "/usr/bin/quorvane-old (deleted)", std::nullopt},
      {"/usr/bin/quorvane-old", "/usr/bin/quorvane (deleted)", std::nullopt},
  };
  for (const Case& c : cases) {
    // Arguments are the start name, working directory, a PATH with an empty element, the running
    // image and a program test. For example, "../dev/build/../build/quorvane" from "/home/u/dev"
    // normalises to "/home/u/dev/build/quorvane". A " (deleted)" image gives nothing even when a
    // file of the stripped name exists.
    EXPECT_EQ(XdgAutostartLoginItem::locateProgram(c.startedAs, "/home/u/dev", "/bin::/usr/bin",
                                                   c.image, isProgram),
              c.expected)
        << c.startedAs;
  }
}

TEST(XdgAutostartEntryTextTest, QuotesTheExecutableAsDesktopEntriesRequire) {
  struct Case {
    const char* path;
    const char* exec;
  };
  for (const Case& c :
       {Case{"/usr/bin/quorvane", "Exec=/usr/bin/quorvane\n"},
        Case{"/home/a b/q", "Exec=\"/home/a b/q\"\n"}, Case{"/tmp/100%/q", "Exec=/tmp/100%%/q\n"},
        Case{"/tmp/$x\"y/q", "Exec=\"/tmp/\\\\$x\\\\\"y/q\"\n"}}) {
    // Expected texts: a plain path stays bare, a space forces double quotes, % is doubled, and
    // inside quotes $ is written as \\$ and " as \\\".
    EXPECT_NE(XdgAutostartLoginItem::entryText(c.path).find(c.exec), std::string::npos) << c.path;
  }
}

}  // namespace
}  // namespace quorvane
