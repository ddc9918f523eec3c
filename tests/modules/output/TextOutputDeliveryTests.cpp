/*
 * Tests how TextOutput delivers a transcript. Checks run in a fixed order: trust, own process,
 * secure field, current target, held modifiers. A paste then snapshots the clipboard, writes the
 * transcript, checks the target again, posts a paste, waits 250ms and restores the snapshot unless
 * the change count shows someone else wrote. A refusal copies the transcript with a reason
 * instead; a cancel puts the previous clipboard back. Time moves only through the fixture's manual
 * executor, and the scripted OS records each operation, so tests assert exact call sequences.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "tests/modules/output/TextOutputFixture.h"

using namespace std::chrono_literals;

namespace quorvane {
namespace {

using S = ScriptedOutputOperatingSystem;

// Before each test, and again when a loop calls SetUp() itself, the clipboard holds
// previousClipboard() and the change count is 7.
struct DeliveryTests : TextOutputFixture {
  // What the user had copied before dictating: two representations of one item.
  static ClipboardSnapshot previousClipboard() {
    ClipboardItem item;
    item.representations.push_back({"text/html", {'<', 'b', '>', 'x', '<', '/', 'b', '>'}});
    item.representations.push_back({"text/plain;charset=utf-8", {'x'}});
    return ClipboardSnapshot{{item, ClipboardItem{}}};
  }

  void SetUp() override {
    os->clipboard = previousClipboard();
    os->changeCount = 7;
  }
};

// The checks before the clipboard is touched, all passing.
const std::vector<ScriptedOutputOperatingSystem::Operation> kChecks{
    S::Operation::isAccessibilityTrusted, S::Operation::ownProcessIdentifier,
    S::Operation::isSecure, S::Operation::isCurrentTarget, S::Operation::hasHeldModifiers};

std::vector<S::Operation> checksThen(std::vector<S::Operation> more) {
  auto calls = kChecks;
  calls.insert(calls.end(), more.begin(), more.end());
  return calls;
}

// Each case builds a fresh OS and output, lets its script change answers or hook an operation,
// starts a delivery and advances 250ms, enough for the restore. It then checks the result, the
// exact calls, the clipboard, what the pastes read and that nothing is pending. A follow-up
// delivery shows no state was left behind.
TEST_F(DeliveryTests, OrderedStepsFromScriptedAnswers) {
  using O = S::Operation;
  // Scripts run before start, but hooks read handle when the hooked operation runs. start performs
  // no OS call itself, so the handle has been filled in by then.
  struct Context {
    S& os;
    TextOutput& output;
    platform::TaskHandle& handle;
  };
  // What the clipboard holds afterwards: the user's previous contents, or the transcript (marked
  // secret when it was meant for a password field).
  enum class Left { previous, transcript, secretTranscript };
  struct Case {
    const char* name;
    std::function<void(Context&)> script;
    Result expected;
    std::vector<O> calls;
    // The clipboard afterwards.
    Left left;
    // What each posted paste found on the clipboard.
    std::vector<std::optional<std::string>> pastes;
  };
  const std::vector<std::optional<std::string>> none;
  const std::vector<std::optional<std::string>> transcript{"Hello there"};
  const auto copied = [](const char* reason) { return Result::copiedToClipboard(reason); };
  // The full successful run: the change count is read after the wait to decide whether the
  // snapshot may be put back.
  const std::vector<O> pasteRun =
      checksThen({O::snapshotClipboard, O::replaceClipboard, O::isCurrentTarget, O::dispatchPaste,
                  O::clipboardChangeCount, O::restoreClipboard});
  const Case cases[] = {
      {"pasted, then the clipboard is put back", [](Context&) {}, Result::pasteDispatched(),
       pasteRun, Left::previous, transcript},
      {"an undetermined secure-field answer lets the paste go on",
       [](Context& c) { c.os.secure = std::nullopt; }, Result::pasteDispatched(), pasteRun,
       Left::previous, transcript},
      // A field that may be a password field (focus events of its application still unread)
      // leaves nothing on the clipboard that a clipboard manager would keep.
      {"an undetermined secure-field answer, then the focus changed",
       [](Context& c) {
         c.os.secure = std::nullopt;
         c.os.currentTarget = false;
       },
       copied("The focused app or text field changed during transcription."),
       {O::isAccessibilityTrusted, O::ownProcessIdentifier, O::isSecure, O::isCurrentTarget,
        O::replaceClipboard},
       Left::secretTranscript,
       none},
      {"an undetermined secure-field answer, then a paste that cannot be dispatched",
       [](Context& c) {
         c.os.secure = std::nullopt;
         c.os.pasteSucceeds = false;
       },
       copied("The paste event could not be dispatched."),
       checksThen({O::snapshotClipboard, O::replaceClipboard, O::isCurrentTarget, O::dispatchPaste,
                   O::clipboardChangeCount, O::restoreClipboard, O::replaceClipboard}),
       Left::secretTranscript, none},
      {"not trusted",
       [](Context& c) { c.os.accessibilityTrusted = false; },
       copied("Automatic insertion needs assistive technologies: turn them on in the desktop's "
              "accessibility settings, or on GNOME-like desktops run gsettings set "
              "org.gnome.desktop.interface toolkit-accessibility true"),
       {O::isAccessibilityTrusted, O::replaceClipboard},
       Left::transcript,
       none},
      {"this application's own window",
       [](Context& c) { c.os.ownProcess = editorProcess; },
       copied("Quorvane does not insert into its own windows."),
       {O::isAccessibilityTrusted, O::ownProcessIdentifier, O::replaceClipboard},
       Left::transcript,
       none},
      {"a secure field",
       [](Context& c) { c.os.secure = true; },
       copied("Automatic insertion is unavailable for secure text fields."),
       {O::isAccessibilityTrusted, O::ownProcessIdentifier, O::isSecure, O::replaceClipboard},
       Left::secretTranscript,
       none},
      {"focus changed before the clipboard write",
       [](Context& c) { c.os.currentTarget = false; },
       copied("The focused app or text field changed during transcription."),
       {O::isAccessibilityTrusted, O::ownProcessIdentifier, O::isSecure, O::isCurrentTarget,
        O::replaceClipboard},
       Left::transcript,
       none},
      {"a modifier key held", [](Context& c) { c.os.modifiersHeld = true; },
       copied("Release held modifier keys before automatic insertion."),
       checksThen({O::replaceClipboard}), Left::transcript, none},
      {"a clipboard that cannot be preserved", [](Context& c) { c.os.clipboardReadable = false; },
       copied("The clipboard could not be preserved safely."),
       checksThen({O::snapshotClipboard, O::replaceClipboard}), Left::transcript, none},
      {"focus changed after the clipboard write",
       [](Context& c) {
         // isCurrentTarget answers true, then false: the check before the write passes, and the
         // one after it fails. The clipboard is then restored and the transcript written again,
         // with no paste.
         c.os.currentTargetAnswers = {true, false};
       },
       copied("The focused app or text field changed during transcription."),
       checksThen({O::snapshotClipboard, O::replaceClipboard, O::isCurrentTarget,
                   O::clipboardChangeCount, O::restoreClipboard, O::replaceClipboard}),
       Left::transcript, none},
      {"a paste that cannot be dispatched", [](Context& c) { c.os.pasteSucceeds = false; },
       copied("The paste event could not be dispatched."),
       checksThen({O::snapshotClipboard, O::replaceClipboard, O::isCurrentTarget, O::dispatchPaste,
                   O::clipboardChangeCount, O::restoreClipboard, O::replaceClipboard}),
       Left::transcript, none},
      {"cancel() before the clipboard is read",
       [](Context& c) { c.os.onCall(O::hasHeldModifiers, [&c] { c.output.cancel(); }); },
       Result::cancelled(), kChecks, Left::previous, none},
      {"task cancelled before the clipboard is read",
       [](Context& c) { c.os.onCall(O::hasHeldModifiers, [&c] { c.handle.cancel(); }); },
       Result::cancelled(), kChecks, Left::previous, none},
      {"cancel() while the clipboard is read",
       [](Context& c) { c.os.onCall(O::snapshotClipboard, [&c] { c.output.cancel(); }); },
       Result::cancelled(), checksThen({O::snapshotClipboard}), Left::previous, none},
      {"task cancelled while the clipboard is read",
       [](Context& c) { c.os.onCall(O::snapshotClipboard, [&c] { c.handle.cancel(); }); },
       Result::cancelled(), checksThen({O::snapshotClipboard}), Left::previous, none},
      {"cancel() while the transcript is written",
       [](Context& c) { c.os.onCall(O::replaceClipboard, [&c] { c.output.cancel(); }); },
       Result::cancelled(),
       checksThen({O::snapshotClipboard, O::replaceClipboard, O::clipboardChangeCount,
                   O::restoreClipboard}),
       Left::previous, none},
      {"task cancelled while the transcript is written",
       [](Context& c) { c.os.onCall(O::replaceClipboard, [&c] { c.handle.cancel(); }); },
       Result::cancelled(),
       checksThen({O::snapshotClipboard, O::replaceClipboard, O::clipboardChangeCount,
                   O::restoreClipboard}),
       Left::previous, none},
      // A cancel that lands while the focus is checked again after the write (the check can
      // wait on the accessibility bus) wins over the changed focus: nothing stays copied.
      {"cancel() while the focus is checked again and found changed",
       [](Context& c) {
         c.os.currentTargetAnswers = {true, false};
         c.os.onCall(O::isCurrentTarget, [&c] {
           // The hook runs on every target check; counting picks the second one, after the
           // transcript is written.
           if (c.os.callCount(O::isCurrentTarget) == 2) c.output.cancel();
         });
       },
       Result::cancelled(),
       checksThen({O::snapshotClipboard, O::replaceClipboard, O::isCurrentTarget,
                   O::clipboardChangeCount, O::restoreClipboard}),
       Left::previous, none},
      {"task cancelled while the focus is checked again and found changed",
       [](Context& c) {
         c.os.currentTargetAnswers = {true, false};
         c.os.onCall(O::isCurrentTarget, [&c] {
           if (c.os.callCount(O::isCurrentTarget) == 2) c.handle.cancel();
         });
       },
       Result::cancelled(),
       checksThen({O::snapshotClipboard, O::replaceClipboard, O::isCurrentTarget,
                   O::clipboardChangeCount, O::restoreClipboard}),
       Left::previous, none},
      // Cancels that land while the focus is checked again and found unchanged: nothing is
      // pasted, and the user's own clipboard is back.
      {"cancel() while the focus is checked again and found unchanged",
       [](Context& c) {
         c.os.onCall(O::isCurrentTarget, [&c] {
           if (c.os.callCount(O::isCurrentTarget) == 2) c.output.cancel();
         });
       },
       Result::cancelled(),
       checksThen({O::snapshotClipboard, O::replaceClipboard, O::isCurrentTarget,
                   O::clipboardChangeCount, O::restoreClipboard}),
       Left::previous, none},
      {"task cancelled while the focus is checked again and found unchanged",
       [](Context& c) {
         c.os.onCall(O::isCurrentTarget, [&c] {
           if (c.os.callCount(O::isCurrentTarget) == 2) c.handle.cancel();
         });
       },
       Result::cancelled(),
       checksThen({O::snapshotClipboard, O::replaceClipboard, O::isCurrentTarget,
                   O::clipboardChangeCount, O::restoreClipboard}),
       Left::previous, none},
      // A cancel while the paste is posted cannot take the key press back: the paste must
      // still find the transcript, and the previous clipboard returns after the wait.
      {"cancel() while the paste is posted",
       [](Context& c) { c.os.onCall(O::dispatchPaste, [&c] { c.output.cancel(); }); },
       Result::cancelled(), pasteRun, Left::previous, transcript},
      {"cancel() while a paste that fails is posted",
       [](Context& c) {
         c.os.pasteSucceeds = false;
         c.os.onCall(O::dispatchPaste, [&c] { c.output.cancel(); });
       },
       Result::cancelled(),
       checksThen({O::snapshotClipboard, O::replaceClipboard, O::isCurrentTarget, O::dispatchPaste,
                   O::clipboardChangeCount, O::restoreClipboard}),
       Left::previous, none},
      {"task cancelled while the paste is posted",
       [](Context& c) { c.os.onCall(O::dispatchPaste, [&c] { c.handle.cancel(); }); },
       Result::cancelled(), pasteRun, Left::previous, transcript},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh OS and output per case, so hooks and cancellations from an earlier case cannot carry
    // over.
    os = std::make_shared<S>();
    os->clipboard = previousClipboard();
    output = std::make_shared<TextOutput>(os, executor);
    const auto target = capture(editorField());

    platform::TaskHandle handle;
    Context context{*os, *output, handle};
    c.script(context);
    auto delivery = start("Hello there", target);
    // Hooks that cancel the task read this handle when they fire.
    handle = delivery.handle;
    executor->advance(250ms);

    EXPECT_EQ(*delivery.result, c.expected);
    EXPECT_EQ(os->calls, c.calls);
    switch (c.left) {
      case Left::previous:
        EXPECT_EQ(os->clipboard, previousClipboard());
        break;
      case Left::transcript:
        EXPECT_EQ(os->clipboard, S::plainTextClipboard("Hello there"));
        break;
      case Left::secretTranscript:
        EXPECT_EQ(os->clipboard,
                  S::plainTextClipboard("Hello there", ClipboardSensitivity::secret));
        break;
    }
    EXPECT_EQ(os->pastes, c.pastes);
    // Whatever path a case took, no timer or task may stay queued.
    EXPECT_EQ(executor->pendingCount(), 0u);

    // Whatever way it ended, the delivery left no state behind: the next dictation pastes.
    *os = S{};
    const auto next = start("Next", capture(editorField()));
    executor->advance(250ms);
    EXPECT_EQ(*next.result, Result::pasteDispatched());
    EXPECT_EQ(os->pastes, (std::vector<std::optional<std::string>>{"Next"}));
  }
}

// runUntilIdle reaches the paste but not the 250ms timer. At 249ms the transcript is still on the
// clipboard and there is no result. At 250ms the snapshot is back and only then is the result set.
TEST_F(DeliveryTests, PutsThePreviousClipboardBackAfter250Milliseconds) {
  const auto delivery = start("Hello", capture(editorField()));
  executor->runUntilIdle();

  // The paste reads the transcript; nothing is put back while it may still be reading.
  EXPECT_EQ(os->pastes, (std::vector<std::optional<std::string>>{"Hello"}));
  executor->advance(249ms);
  EXPECT_EQ(os->clipboardText(), "Hello");
  EXPECT_FALSE(*delivery.result);

  executor->advance(1ms);
  EXPECT_EQ(os->clipboard, previousClipboard());
  EXPECT_EQ(*delivery.result, Result::pasteDispatched());
}

// An empty snapshot is still restored once, which takes the transcript off the clipboard.
TEST_F(DeliveryTests, AnEmptyClipboardIsPutBackEmpty) {
  os->clipboard = ClipboardSnapshot{};
  const auto delivery = start("Hello", capture(editorField()));
  executor->advance(250ms);

  EXPECT_EQ(*delivery.result, Result::pasteDispatched());
  EXPECT_EQ(os->callCount(Op::restoreClipboard), 1u);
  EXPECT_TRUE(os->clipboard.items.empty());
}

// A copy by another application during the wait changes the change count, so the restore is
// skipped and their text stays; the paste still counts as dispatched.
TEST_F(DeliveryTests, ClipboardWrittenByAnotherApplicationDuringTheWaitIsLeftAlone) {
  const auto delivery = start("Hello", capture(editorField()));
  executor->advance(100ms);
  os->copyFromAnotherApplication("theirs");
  executor->advance(150ms);

  EXPECT_EQ(*delivery.result, Result::pasteDispatched());
  EXPECT_EQ(os->clipboardText(), "theirs");
  EXPECT_EQ(os->callCount(Op::restoreClipboard), 0u);
}

// A cancel 100ms into the wait does not restore early, even after the executor runs. The restore
// and the cancelled result come when the wait ends, 150ms later.
TEST_F(DeliveryTests, CancelDuringTheWaitRestoresWhenTheWaitEnds) {
  for (const bool cancelTheTask : {false, true}) {
    SCOPED_TRACE(cancelTheTask ? "task cancelled" : "cancel()");
    SetUp();
    const auto delivery = start("Hello", capture(editorField()));
    executor->advance(100ms);
    if (cancelTheTask) {
      auto handle = delivery.handle;
      handle.cancel();
    } else {
      output->cancel();
    }
    executor->runUntilIdle();
    EXPECT_EQ(os->clipboardText(), "Hello");
    EXPECT_FALSE(*delivery.result);

    executor->advance(150ms);
    EXPECT_EQ(os->clipboard, previousClipboard());
    EXPECT_EQ(*delivery.result, Result::cancelled());
  }
}

// A second delivery during the wait is refused at once, with no OS call, and its session is
// dropped. Retrying it after the first finishes is still refused.
TEST_F(DeliveryTests, AnotherDeliveryDuringTheWaitIsRefusedAndDropsItsSession) {
  const auto first = start("Hello", capture(editorField()));
  executor->advance(100ms);

  const auto second = capture(editorField());
  EXPECT_EQ(deliverNow("Again", second), Result::cancelled());
  EXPECT_TRUE(os->calls.empty());

  executor->advance(150ms);
  EXPECT_EQ(*first.result, Result::pasteDispatched());
  EXPECT_EQ(os->clipboard, previousClipboard());
  // Without the drop, this would now paste.
  EXPECT_EQ(deliverNow("Again", second), Result::cancelled());
}

// A capture taken during the wait does not disturb the running delivery, and its new session
// delivers normally afterwards.
TEST_F(DeliveryTests, CaptureDuringTheWaitOpensTheNextSession) {
  const auto first = start("Hello", capture(editorField()));
  executor->advance(100ms);
  const auto next = capture(editorField());
  executor->advance(150ms);
  EXPECT_EQ(*first.result, Result::pasteDispatched());

  const auto second = start("World", next);
  executor->advance(250ms);
  EXPECT_EQ(*second.result, Result::pasteDispatched());
  EXPECT_EQ(os->pastes, (std::vector<std::optional<std::string>>{"Hello", "World"}));
}

// Each case is refused before any OS call, so the clipboard keeps the user's contents. Empty text
// gives nothingToDeliver in both modes. A missing target, a capture replaced by a newer one, a
// target already used once, or a session ended by cancel() gives cancelled.
TEST_F(DeliveryTests, RefusalsThatLeaveTheClipboardAlone) {
  struct Case {
    const char* name;
    std::function<std::optional<TextOutput::Target>(DeliveryTests&)> prepare;
    std::string text;
    Mode mode;
    Result expected;
  };
  const Case cases[] = {
      {"empty text", [](DeliveryTests& t) { return t.capture(editorField()); }, "", Mode::automatic,
       Result::nothingToDeliver()},
      {"empty text, clipboard only", [](DeliveryTests& t) { return t.capture(editorField()); }, "",
       Mode::clipboardOnly, Result::nothingToDeliver()},
      {"no target", [](DeliveryTests&) { return std::nullopt; }, "Hello", Mode::automatic,
       Result::cancelled()},
      {"a superseded capture",
       [](DeliveryTests& t) {
         auto earlier = t.capture(editorField());
         t.capture(editorField());
         return earlier;
       },
       "Hello", Mode::automatic, Result::cancelled()},
      {"a target already delivered",
       [](DeliveryTests& t) {
         auto target = t.capture(editorField());
         // The untrusted first delivery ends in a copy but still uses up the session; calls and
         // clipboard are reset so only the second attempt is checked.
         t.os->accessibilityTrusted = false;
         t.deliverNow("first", target);
         t.os->calls.clear();
         t.os->clipboard = previousClipboard();
         return target;
       },
       "Hello", Mode::automatic, Result::cancelled()},
      {"a cancelled session",
       [](DeliveryTests& t) {
         auto target = t.capture(editorField());
         t.output->cancel();
         return target;
       },
       "Hello", Mode::automatic, Result::cancelled()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const auto target = c.prepare(*this);
    EXPECT_EQ(deliverNow(c.text, target, c.mode), c.expected);
    EXPECT_TRUE(os->calls.empty());
    EXPECT_EQ(os->clipboard, previousClipboard());
  }
}

// Cancelling the handle before the executor runs stops the delivery before its first OS call, in
// both modes.
TEST_F(DeliveryTests, ACancelledTaskDeliversNothingInEitherMode) {
  for (const Mode mode : TextOutput::allModes) {
    SCOPED_TRACE(TextOutput::rawValue(mode));
    auto delivery = start("Hello", capture(editorField()), mode);
    delivery.handle.cancel();
    executor->runUntilIdle();
    EXPECT_EQ(*delivery.result, Result::cancelled());
    EXPECT_TRUE(os->calls.empty());
  }
}

// Clipboard-only mode needs no target and makes one clipboard write, never undone: the text is
// still there after 1s. The captured session stays usable. Its later paste restores "Hello", the
// clipboard it found.
TEST_F(DeliveryTests, ClipboardOnlyCopiesWithoutTargetOrSession) {
  const auto target = capture(editorField());
  EXPECT_EQ(deliverNow("Hello", std::nullopt, Mode::clipboardOnly),
            Result::copiedToClipboard("Clipboard-only mode is enabled."));
  EXPECT_EQ(os->calls, std::vector<Op>{Op::replaceClipboard});
  EXPECT_EQ(os->clipboardText(), "Hello");
  executor->advance(1s);
  EXPECT_EQ(os->clipboardText(), "Hello");

  // The session was not consumed.
  os->calls.clear();
  auto delivery = start("World", target);
  executor->advance(250ms);
  EXPECT_EQ(*delivery.result, Result::pasteDispatched());
  EXPECT_EQ(os->clipboardText(), "Hello");
}

// Without a focused element: no capture gives a copy with its reason, and an application fallback
// pastes unless a secure field now has focus. A fallback whose application has left the front
// reports the focus change, even though the secure answer is true.
TEST_F(DeliveryTests, TargetsWithoutAFocusedElement) {
  struct Case {
    const char* name;
    std::optional<TextOutputTarget> captured;
    std::optional<bool> secure;
    bool stillFrontmost;
    Result expected;
  };
  const Case cases[] = {
      {"no frontmost application", std::nullopt, false, true,
       Result::copiedToClipboard("No text field was focused when dictation began.")},
      {"an application fallback", editorFallback(), false, true, Result::pasteDispatched()},
      {"an application fallback with a password field focused now", editorFallback(), true, true,
       Result::copiedToClipboard("Automatic insertion is unavailable for secure text fields.")},
      // The system layer cannot find the application any more and calls it secure; the user is
      // told what happened instead.
      {"an application fallback whose application is no longer frontmost", editorFallback(), true,
       false,
       Result::copiedToClipboard("The focused app or text field changed during transcription.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const auto target = capture(c.captured);
    os->secure = c.secure;
    os->currentTarget = c.stillFrontmost;
    auto delivery = start("Hello", target);
    executor->advance(250ms);
    EXPECT_EQ(*delivery.result, c.expected);
  }
}

// Text made only of spaces is not empty: it is pasted as given.
TEST_F(DeliveryTests, WhiteSpaceIsText) {
  auto delivery = start("  ", capture(editorField()));
  executor->advance(250ms);
  EXPECT_EQ(*delivery.result, Result::pasteDispatched());
  EXPECT_EQ(os->pastes, (std::vector<std::optional<std::string>>{"  "}));
}

// Results with a reason compare their reason strings: the same kind with different reasons is
// unequal.
TEST(TextOutputResultTests, Equality) {
  using Result = TextOutput::Result;
  EXPECT_EQ(Result::copiedToClipboard("a"), Result::copiedToClipboard("a"));
  EXPECT_NE(Result::copiedToClipboard("a"), Result::copiedToClipboard("b"));
  EXPECT_NE(Result::pasteDispatched(), Result::insertedUsingAccessibility());
  EXPECT_EQ(Result::cancelled(), Result::cancelled());
}

}  // namespace
}  // namespace quorvane
