/*
 * Test fixture that runs a TextOutput over a scripted operating system and a manual executor, so a
 * delivery makes progress only when the test drives the executor. `capture` scripts the target the
 * system reports, lets the output capture it, then clears the recorded calls. `start` spawns a
 * delivery whose result lands in a shared slot. `deliverNow` drives the executor until idle and
 * returns that slot. The PrintTo overloads let gtest show operations and results by name in
 * failure messages.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "modules/output/TextOutput.h"
#include "modules/output/testing/ScriptedOutputOperatingSystem.h"
#include "platform/foundation/ManualExecutor.h"
#include "platform/foundation/Task.h"

namespace quorvane {

// Found by gtest through argument-dependent lookup, since the operation type lives in this
// namespace.
inline void PrintTo(ScriptedOutputOperatingSystem::Operation operation, std::ostream* out) {
  *out << ScriptedOutputOperatingSystem::name(operation);
}

// Prints the result's case; only copiedToClipboard also shows its reason.
inline void PrintTo(const TextOutput::Result& result, std::ostream* out) {
  switch (result.kind()) {
    case TextOutput::Result::Case::copiedToClipboard:
      *out << "copiedToClipboard(\"" << result.reason() << "\")";
      return;
    case TextOutput::Result::Case::insertedUsingAccessibility:
      *out << "insertedUsingAccessibility";
      return;
    case TextOutput::Result::Case::pasteDispatched:
      *out << "pasteDispatched";
      return;
    case TextOutput::Result::Case::nothingToDeliver:
      *out << "nothingToDeliver";
      return;
    case TextOutput::Result::Case::cancelled:
      *out << "cancelled";
      return;
  }
}

// A text output over the scripted system on virtual time.
struct TextOutputFixture : ::testing::Test {
  using Op = ScriptedOutputOperatingSystem::Operation;
  using Result = TextOutput::Result;
  using Mode = TextOutput::Mode;

  static constexpr std::int32_t editorProcess = 1200;

  // Declaration order matters here: `output` is built from `os` and `executor`, so both must be
  // declared above it.
  std::shared_ptr<platform::ManualExecutor> executor = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<ScriptedOutputOperatingSystem> os =
      std::make_shared<ScriptedOutputOperatingSystem>();
  std::shared_ptr<TextOutput> output = std::make_shared<TextOutput>(os, executor);
  // Tasks spawned in this environment run on the same executor the output was given.
  platform::TaskEnvironment environment{executor, nullptr};

  // A text field of another application, with a readable caret.
  static TextOutputTarget editorField() {
    // The selection is a caret at offset 3 with length 0.
    return TextOutputTarget(editorProcess, "org.example.Editor", "Editor",
                            ScriptedOutputOperatingSystem::element(1), SelectedTextRange{3, 0},
                            editorProcess);
  }

  // The other application with no readable focused element.
  static TextOutputTarget editorFallback() {
    return TextOutputTarget(editorProcess, "org.example.Editor", "Editor", nullptr, std::nullopt,
                            editorProcess, true);
  }

  // Captures `captured` through the text output, then forgets the calls the capture made.
  TextOutput::Target capture(std::optional<TextOutputTarget> captured) {
    // Whatever the test passes, even nullopt, becomes what the scripted system reports on the next
    // capture.
    os->capturedTarget = std::move(captured);
    auto target = output->captureTarget();
    // Clearing here lets a test's expectations see only the calls made by the delivery.
    os->calls.clear();
    return target;
  }

  struct Delivery {
    platform::TaskHandle handle;
    // The slot is shared with the completion callback and stays empty until the task finishes.
    std::shared_ptr<std::optional<Result>> result;
  };

  // Spawns a delivery; nothing runs until the executor is driven.
  Delivery start(std::string text, std::optional<TextOutput::Target> target,
                 Mode mode = Mode::automatic) {
    auto slot = std::make_shared<std::optional<Result>>();
    auto handle = platform::spawn<Result>(environment,
                                          output->deliver(std::move(text), std::move(target), mode),
                                          [slot](platform::TaskOutcome<Result> outcome) {
                                            if (outcome) {
                                              slot->emplace(*outcome);
                                            } else {
                                              // A delivery that ends in an exception fails the
                                              // test and leaves the slot empty.
                                              ADD_FAILURE() << "deliver threw";
                                            }
                                          });
    return {handle, slot};
  }

  // Delivers and runs every step that falls due at once (not the restoration wait).
  std::optional<Result> deliverNow(std::string text, std::optional<TextOutput::Target> target,
                                   Mode mode = Mode::automatic) {
    auto delivery = start(std::move(text), std::move(target), mode);
    // Runs only work that is due now; steps scheduled later in virtual time stay pending, so the
    // result can still be empty.
    executor->runUntilIdle();
    return *delivery.result;
  }
};

}  // namespace quorvane
