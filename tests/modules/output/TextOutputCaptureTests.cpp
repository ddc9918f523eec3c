/*
 * Tests how captureTarget reads the frontmost target from the fixture's scripted operating system,
 * and which OS operations it asks for, recorded in os->calls. Captured names are sanitised and
 * each capture gets its own session identifier. TextOutput::metadata derives the name, bundle
 * identifier and history eligibility from a target. The last test covers the Mode enum's string
 * values.
 */
#include <gtest/gtest.h>

#include "tests/modules/output/TextOutputFixture.h"

namespace quorvane {
namespace {

using CaptureTests = TextOutputFixture;

// The bundle identifier loses its surrounding spaces and newline. The name loses its left-to-right
// mark (U+200E), its outer white space and the run of inner spaces, giving "Text Edit". The
// session identifier is the capture's own, not the scripted one's.
TEST_F(CaptureTests, CaptureSanitisesNamesAndOpensItsOwnSession) {
  const TextOutputTarget scripted(editorProcess, " org.example.Editor\n", "  Text\u200E   Edit\n",
                                  ScriptedOutputOperatingSystem::element(1),
                                  SelectedTextRange{4, 2}, editorProcess);
  os->capturedTarget = scripted;
  const auto target = output->captureTarget();

  EXPECT_EQ(target.processIdentifier(), editorProcess);
  EXPECT_EQ(target.bundleIdentifier(), "org.example.Editor");
  EXPECT_EQ(target.applicationName(), "Text Edit");
  EXPECT_EQ(target.focusToken(), scripted.focusToken());
  EXPECT_EQ(target.selectedRange(), (SelectedTextRange{4, 2}));
  EXPECT_EQ(target.focusedProcessIdentifier(), editorProcess);
  EXPECT_FALSE(target.applicationFallback());
  EXPECT_NE(target.sessionIdentifier(), scripted.sessionIdentifier());
  EXPECT_EQ(TextOutput::metadata(target),
            (TextOutput::TargetMetadata{"Text Edit", "org.example.Editor", true}));
  EXPECT_EQ(os->calls,
            (std::vector<Op>{Op::captureTarget, Op::ownProcessIdentifier, Op::isSecure}));
}

// With no frontmost application every field is empty and only captureTarget is asked: there is no
// process to compare and no field to test for security.
TEST_F(CaptureTests, NoFrontmostApplicationGivesAnEmptyTarget) {
  os->capturedTarget.reset();
  const auto target = output->captureTarget();

  EXPECT_FALSE(target.processIdentifier());
  EXPECT_FALSE(target.bundleIdentifier());
  EXPECT_FALSE(target.applicationName());
  EXPECT_FALSE(target.focusToken());
  EXPECT_FALSE(target.selectedRange());
  EXPECT_FALSE(target.focusedProcessIdentifier());
  EXPECT_FALSE(target.applicationFallback());
  EXPECT_EQ(TextOutput::metadata(target), TextOutput::TargetMetadata{});
  EXPECT_EQ(os->calls, std::vector<Op>{Op::captureTarget});
}

// Eligibility takes part in equality: metadata that differ only in that flag are not equal.
TEST_F(CaptureTests, MetadataOfNoTargetKeepsNothing) {
  EXPECT_EQ(TextOutput::metadata(std::nullopt),
            (TextOutput::TargetMetadata{std::nullopt, std::nullopt, false}));
  EXPECT_NE((TextOutput::TargetMetadata{"A", "a.b", true}),
            (TextOutput::TargetMetadata{"A", "a.b", false}));
}

// A target is history-eligible only when both process ids are known and equal, differ from a known
// own id, the element is focused and not a fallback, and isSecure answers false. Ids 0 and -1 are
// refused. isSecure is asked only once every earlier check passes, as in the first three cases.
TEST_F(CaptureTests, HistoryEligibility) {
  struct Case {
    const char* name;
    std::optional<std::int32_t> process;
    std::optional<std::int32_t> focusedProcess;
    std::int32_t ownProcess;
    bool focused;
    bool fallback;
    std::optional<bool> secure;
    bool eligible;
    bool secureAsked;
  };
  const Case cases[] = {
      {"a field of another application", 1200, 1200, 4242, true, false, false, true, true},
      {"a secure field", 1200, 1200, 4242, true, false, true, false, true},
      {"a field whose security is undetermined", 1200, 1200, 4242, true, false, std::nullopt, false,
       true},
      {"no application process", std::nullopt, 1200, 4242, true, false, false, false, false},
      {"no focused process", 1200, std::nullopt, 4242, true, false, false, false, false},
      {"application process 0", 0, 0, 4242, true, false, false, false, false},
      {"negative focused process", 1200, -1, 4242, true, false, false, false, false},
      {"own process unknown", 1200, 1200, 0, true, false, false, false, false},
      {"element of another process", 1200, 1300, 4242, true, false, false, false, false},
      {"this application's own window", 4242, 4242, 4242, true, false, false, false, false},
      {"an application fallback", 1200, 1200, 4242, false, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case resets the scripted answers and the recorded calls, so callCount counts only that
    // case's capture.
    os->ownProcess = c.ownProcess;
    os->secure = c.secure;
    os->calls.clear();
    os->capturedTarget =
        TextOutputTarget(c.process, "org.example.Editor", "Editor",
                         c.focused ? ScriptedOutputOperatingSystem::element(1) : nullptr,
                         SelectedTextRange{0, 0}, c.focusedProcess, c.fallback);
    const auto metadata = TextOutput::metadata(output->captureTarget());
    EXPECT_EQ(metadata.isHistoryEligible, c.eligible);
    // The texts are kept whether or not the dictation may be stored.
    EXPECT_EQ(metadata.applicationName, "Editor");
    EXPECT_EQ(metadata.bundleIdentifier, "org.example.Editor");
    EXPECT_EQ(os->callCount(Op::isSecure), c.secureAsked ? 1u : 0u);
  }
}

// Trust is read from the system each time, not cached: two reads, two calls, each with the current
// answer.
TEST_F(CaptureTests, AccessibilityTrustIsAskedOnEveryRead) {
  os->accessibilityTrusted = false;
  EXPECT_FALSE(output->isAccessibilityTrusted());
  os->accessibilityTrusted = true;
  EXPECT_TRUE(output->isAccessibilityTrusted());
  EXPECT_EQ(os->callCount(Op::isAccessibilityTrusted), 2u);
}

// Parsing is exact: "ClipboardOnly" with a capital C, and the empty string, give no mode.
TEST(TextOutputModeTests, RawValues) {
  EXPECT_EQ(TextOutput::allModes,
            (std::array{TextOutput::Mode::automatic, TextOutput::Mode::clipboardOnly}));
  EXPECT_EQ(TextOutput::rawValue(TextOutput::Mode::automatic), "automatic");
  EXPECT_EQ(TextOutput::rawValue(TextOutput::Mode::clipboardOnly), "clipboardOnly");
  EXPECT_EQ(TextOutput::mode("automatic"), TextOutput::Mode::automatic);
  EXPECT_EQ(TextOutput::mode("clipboardOnly"), TextOutput::Mode::clipboardOnly);
  EXPECT_EQ(TextOutput::mode("ClipboardOnly"), std::nullopt);
  EXPECT_EQ(TextOutput::mode(""), std::nullopt);
}

}  // namespace
}  // namespace quorvane
