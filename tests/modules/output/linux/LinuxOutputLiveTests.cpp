// The live output layer against a real window: a private X server with a window manager, the
// session's accessibility bus, and a Qt window with a line edit and a password field.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "modules/output/linux/LinuxOutputOperatingSystem.h"
#include "modules/output/linux/testing/ForeignApplication.h"
#include "modules/output/linux/testing/PrivateDesktop.h"
#include "modules/output/linux/testing/Watchdog.h"
#include "tests/modules/output/linux/LiveOutputTestSupport.h"

using namespace std::chrono_literals;

namespace quorvane {
namespace {

bool desktopReady = false;

struct LiveOutputTest : ::testing::Test {
  using Result = TextOutput::Result;
  using Reasons = TextOutput::Reasons;

  std::shared_ptr<platform::QtMainExecutor> executor;
  std::shared_ptr<LinuxOutputOperatingSystem> os;
  std::shared_ptr<TextOutput> output;
  testing::TextFieldWindow window;

  void SetUp() override {
    ASSERT_TRUE(desktopReady)
        << "no private X server (the tests run in scripts/with-test-services)";
    os = std::make_shared<LinuxOutputOperatingSystem>();
    os->waitForAccessibility(10s);
    ASSERT_TRUE(os->isAccessibilityTrusted()) << "no enabled accessibility bus";
    executor = std::make_shared<platform::QtMainExecutor>();
    // The windows read the pasted clipboard later on a loaded test machine than on a desktop:
    // the previous contents come back after a second rather than the usual quarter.
    output = std::make_shared<TextOutput>(os, executor, 1'000'000'000);
    ASSERT_TRUE(window.start(20s));
  }

  // A terminal running a shell that reads one line and writes it to a file: the file holds what
  // the terminal received. The text is pasted, Return ends the line.
  void pasteIntoTerminal(const QString& program, QStringList options, bool onTheBus) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString received = folder.filePath(QStringLiteral("received"));
    const QString script = folder.filePath(QStringLiteral("read-line.sh"));
    QFile file(script);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("read line; printf %s \"$line\" > '%1'\n").arg(received).toUtf8());
    file.close();

    window.send("copy previous");
    ASSERT_TRUE(window.waitForLine("copied", 10s));
    QGuiApplication::clipboard()->setText(QStringLiteral("chosen"), QClipboard::Selection);

    options << QStringLiteral("sh ") + script;
    testing::ForeignApplication terminal(program, options);
    ASSERT_TRUE(terminal.start(20s))
        << program.toStdString() << " is needed (scripts/install-deps)";
    ASSERT_TRUE(terminal.activate(10s));
    std::optional<TextOutputTarget> target;
    ASSERT_TRUE(testing::runEventsUntil(
        [&] {
          target = output->captureTarget();
          return target->processIdentifier() == terminal.processIdentifier() &&
                 (!onTheBus || target->focusToken());
        },
        10s));
    EXPECT_EQ(deliverLive(executor, output, "terminal words", target), Result::pasteDispatched());
    ASSERT_TRUE(testing::typeKey("Return"));
    QByteArray line;
    EXPECT_TRUE(testing::runEventsUntil(
        [&] {
          QFile written(received);
          if (!written.open(QIODevice::ReadOnly)) return false;
          line = written.readAll();
          return !line.isEmpty();
        },
        10s));
    EXPECT_EQ(line, QByteArray("terminal words"));
    // Both selections are the user's again.
    EXPECT_EQ(clipboardData("text/plain"), QByteArray("previous"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Selection), QStringLiteral("chosen"));
  }

  // Waits until the window's field named by its last focus report is what a capture finds.
  void waitUntilFocusIsFound(bool secure) {
    ASSERT_TRUE(testing::runEventsUntil(
        [&] {
          auto target = os->captureTarget();
          return target && target->processIdentifier() == window.processIdentifier() &&
                 target->focusToken() && target->selectedRange() &&
                 os->isSecure(*target) == std::optional<bool>(secure);
        },
        10s));
  }
};

TEST_F(LiveOutputTest, PastesIntoTheLineEditAndGivesThePreviousClipboardBack) {
  window.send("copy previous");
  ASSERT_TRUE(window.waitForLine("copied", 10s));
  waitUntilFocusIsFound(false);

  const auto target = output->captureTarget();
  const auto metadata = TextOutput::metadata(target);
  EXPECT_TRUE(metadata.isHistoryEligible);
  EXPECT_TRUE(metadata.applicationName.has_value());

  const auto from = window.mark();
  EXPECT_EQ(deliverLive(executor, output, "hello", target), Result::pasteDispatched());
  EXPECT_TRUE(window.waitForLine("text plain hello", 10s, from));
  // The wait has passed: the user's own clipboard, both of its formats, is back.
  EXPECT_EQ(clipboardData("text/plain"), QByteArray("previous"));
  EXPECT_EQ(clipboardData("text/html"), QByteArray("<b>previous</b>"));
}

TEST_F(LiveOutputTest, APasswordFieldGetsNothingAndTheClipboardIsMarkedSecret) {
  window.send("focus password");
  ASSERT_TRUE(window.waitForLine("focus password", 10s));
  waitUntilFocusIsFound(true);

  const auto target = output->captureTarget();
  EXPECT_FALSE(TextOutput::metadata(target).isHistoryEligible);
  EXPECT_EQ(deliverLive(executor, output, "hello", target),
            Result::copiedToClipboard(std::string(Reasons::secureField)));
  EXPECT_EQ(clipboardData("text/plain"), QByteArray("hello"));
  EXPECT_EQ(clipboardData("x-kde-passwordManagerHint"), QByteArray("secret"));
  EXPECT_EQ(window.fields(10s), QStringLiteral("|"));
}

TEST_F(LiveOutputTest, AFocusChangeAfterCaptureCopiesWithoutPasting) {
  waitUntilFocusIsFound(false);
  const auto target = output->captureTarget();

  window.send("focus password");
  ASSERT_TRUE(window.waitForLine("focus password", 10s));
  waitUntilFocusIsFound(true);
  EXPECT_EQ(deliverLive(executor, output, "hello", target),
            Result::copiedToClipboard(std::string(Reasons::targetChanged)));
  EXPECT_EQ(clipboardData("text/plain"), QByteArray("hello"));
  EXPECT_FALSE(clipboardData("x-kde-passwordManagerHint"));
  EXPECT_EQ(window.fields(10s), QStringLiteral("|"));
}

TEST_F(LiveOutputTest, TheChangeCountMovesForOtherOwnersOnly) {
  const auto written = os->replaceClipboard("mine", ClipboardSensitivity::ordinary);
  EXPECT_EQ(os->clipboardChangeCount(), written);

  window.send("copy theirs");
  ASSERT_TRUE(window.waitForLine("copied", 10s));
  EXPECT_NE(os->clipboardChangeCount(), written);
  const auto snapshot = os->snapshotClipboard();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->items.size(), 1u);
  EXPECT_TRUE(std::ranges::any_of(snapshot->items.front().representations, [](const auto& r) {
    return r.mimeType == "text/html" &&
           std::string(r.bytes.begin(), r.bytes.end()) == "<b>theirs</b>";
  }));

  // Putting an empty clipboard back leaves it empty, and counts as one write of ours.
  os->restoreClipboard(ClipboardSnapshot{});
  const auto restored = os->clipboardChangeCount();
  EXPECT_EQ(os->snapshotClipboard(), ClipboardSnapshot{});
  EXPECT_EQ(os->clipboardChangeCount(), restored);
}

TEST_F(LiveOutputTest, HeldModifiersAreLetGoForThePasteAndHeldAgainAfter) {
  waitUntilFocusIsFound(false);
  os->replaceClipboard("abc", ClipboardSensitivity::ordinary);
  ASSERT_TRUE(testing::PrivateDesktop::setShiftHeld(true));
  EXPECT_TRUE(os->hasHeldModifiers());

  // With Shift still down the field would see Control+Shift+V, which is no paste.
  const auto from = window.mark();
  EXPECT_TRUE(os->dispatchPaste());
  EXPECT_TRUE(window.waitForLine("text plain abc", 10s, from));
  EXPECT_TRUE(os->hasHeldModifiers());

  ASSERT_TRUE(testing::PrivateDesktop::setShiftHeld(false));
  EXPECT_FALSE(os->hasHeldModifiers());
}

// Not used for deliveries: the accessibility bus's EditableText replaces the selected text. Qt
// counts the field's text in UTF-16 units, so an emoji before and in the text counts two.
TEST_F(LiveOutputTest, TheLineEditsSelectionIsReplacedThroughTheAccessibilityBus) {
  const auto from = window.mark();
  window.send("set 😀 hello world");
  ASSERT_TRUE(window.waitForLine("text plain 😀 hello world", 10s, from));
  window.send("select 9 5");
  std::optional<TextOutputTarget> target;
  ASSERT_TRUE(testing::runEventsUntil(
      [&] {
        target = os->captureTarget();
        return target && target->processIdentifier() == window.processIdentifier() &&
               target->selectedRange() == SelectedTextRange{9, 5};
      },
      10s));
  EXPECT_TRUE(os->canSetSelectedText(*target));
  EXPECT_TRUE(os->setSelectedText("wörld 😀!", *target));
  EXPECT_TRUE(window.waitForLine("text plain 😀 hello wörld 😀!", 10s, from));

  // The selection moved since the capture: nothing is written.
  ASSERT_TRUE(testing::runEventsUntil(
      [&] {
        const auto now = os->captureTarget();
        return now && now->selectedRange() == SelectedTextRange{18, 0};
      },
      10s));
  EXPECT_FALSE(os->setSelectedText("again", *target));
  EXPECT_EQ(window.fields(10s), QStringLiteral("😀 hello wörld 😀!|"));
  // An application fallback has no element to write to.
  const TextOutputTarget fallback(window.processIdentifier(), std::nullopt, std::nullopt, nullptr,
                                  std::nullopt, window.processIdentifier(), true);
  EXPECT_FALSE(os->canSetSelectedText(fallback));
  EXPECT_FALSE(os->setSelectedText("again", fallback));
}

// GTK counts the entry's text in characters: the emoji before the selection and in the text
// counts one.
TEST_F(LiveOutputTest, AGtkEntrysSelectionIsReplacedThroughTheAccessibilityBus) {
  testing::ForeignApplication zenity(
      QStringLiteral("zenity"),
      {QStringLiteral("--entry"), QStringLiteral("--entry-text=😀 hello world")});
  ASSERT_TRUE(zenity.start(20s)) << "zenity is needed (scripts/install-deps)";
  ASSERT_TRUE(zenity.activate(10s));
  ASSERT_TRUE(testing::runEventsUntil(
      [&] {
        const auto captured = output->captureTarget();
        return captured.processIdentifier() == zenity.processIdentifier() &&
               captured.focusToken() && captured.selectedRange();
      },
      10s));
  ASSERT_TRUE(testing::typeKey("End"));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(testing::typeKey("Left", {"Shift_L"}));
  std::optional<TextOutputTarget> target;
  ASSERT_TRUE(testing::runEventsUntil(
      [&] {
        target = os->captureTarget();
        return target && target->processIdentifier() == zenity.processIdentifier() &&
               target->selectedRange() == SelectedTextRange{8, 5};
      },
      10s));
  EXPECT_TRUE(os->canSetSelectedText(*target));
  EXPECT_TRUE(os->setSelectedText("wörld 😀!", *target));
  ASSERT_TRUE(testing::typeKey("Return"));
  ASSERT_TRUE(zenity.waitForExit(10s));
  EXPECT_EQ(zenity.standardOutput(), QByteArray("😀 hello wörld 😀!\n"));
}

// xterm has no accessibility and pastes the primary selection with Shift+Insert.
TEST_F(LiveOutputTest, XtermReceivesTheTextThroughThePrimarySelection) {
  pasteIntoTerminal(QStringLiteral("xterm"), {QStringLiteral("-e")}, false);
}

// A VTE terminal (GTK 3) is on the accessibility bus and pastes the clipboard with Control+Shift+V.
TEST_F(LiveOutputTest, AVteTerminalReceivesTheTextWithControlShiftV) {
  pasteIntoTerminal(QStringLiteral("lxterminal"),
                    {QStringLiteral("--no-remote"), QStringLiteral("-e")}, true);
}

// A GTK 3 dialog (zenity) on the accessibility bus beside the Qt window: its events reach the
// accessibility layer all the time, and none of them may stop this thread. The text lands in both
// applications' fields.
TEST_F(LiveOutputTest, AGtkApplicationOnTheBusLeavesTheMainThreadFreeAndBothFieldsGetTheText) {
  const testing::Watchdog watchdog(120s, "the main thread with a GTK application on the bus");
  testing::ForeignApplication zenity(QStringLiteral("zenity"),
                                     {QStringLiteral("--entry"), QStringLiteral("--text=Name")});
  ASSERT_TRUE(zenity.start(20s)) << "zenity is needed (scripts/install-deps)";

  ASSERT_TRUE(zenity.activate(10s));
  std::optional<TextOutputTarget> gtkTarget;
  ASSERT_TRUE(testing::runEventsUntil(
      [&] {
        gtkTarget = output->captureTarget();
        return gtkTarget->processIdentifier() == zenity.processIdentifier() &&
               gtkTarget->focusToken() && gtkTarget->selectedRange();
      },
      10s));
  EXPECT_EQ(os->isSecure(*gtkTarget), std::optional<bool>(false));
  EXPECT_EQ(deliverLive(executor, output, "gtk words", gtkTarget), Result::pasteDispatched());
  ASSERT_TRUE(testing::typeKey("Return"));
  ASSERT_TRUE(zenity.waitForExit(10s));
  EXPECT_EQ(zenity.standardOutput(), QByteArray("gtk words\n"));

  testing::ForeignApplication other(QStringLiteral("zenity"),
                                    {QStringLiteral("--entry"), QStringLiteral("--text=Other")});
  ASSERT_TRUE(other.start(20s));
  const unsigned long qtWindow = testing::clientWindowOf(window.processIdentifier());
  ASSERT_TRUE(testing::requestActivation(qtWindow));
  waitUntilFocusIsFound(false);
  const auto from = window.mark();
  EXPECT_EQ(deliverLive(executor, output, "qt words", output->captureTarget()),
            Result::pasteDispatched());
  EXPECT_TRUE(window.waitForLine("text plain qt words", 10s, from));
}

}  // namespace
}  // namespace quorvane

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Each test process gets a server of its own, so focus and the active window are never shared
  // with tests running at the same time.
  quorvane::testing::PrivateDesktop desktop;
  quorvane::desktopReady = desktop.startWhereADisplayIs();
  setenv("QT_QPA_PLATFORM", quorvane::desktopReady ? "xcb" : "offscreen", 1);
  QGuiApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
