#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/output/OutputOperatingSystem.h"

namespace quorvane {

// A scripted operating system for the text output: tests set the answers, read back the calls
// in order, and hook any operation to do something at that moment (cancel, copy from another
// application). The clipboard is simulated with its items and change count.
class ScriptedOutputOperatingSystem final : public OutputOperatingSystem {
 public:
  enum class Operation {
    captureTarget,
    isAccessibilityTrusted,
    isCurrentTarget,
    isSecure,
    hasHeldModifiers,
    canSetSelectedText,
    setSelectedText,
    snapshotClipboard,
    replaceClipboard,
    clipboardChangeCount,
    restoreClipboard,
    dispatchPaste,
    ownProcessIdentifier,
  };
  static std::string_view name(Operation operation);

  // The MIME type of the plain text that replaceClipboard() writes.
  static constexpr std::string_view plainTextType = "text/plain;charset=utf-8";

  // A focused element told apart by its number.
  class Element final : public FocusedElement {
   public:
    explicit Element(int number) : number(number) {}
    const int number;
  };
  static FocusToken element(int number);

  // The clipboard managers' hint that a secret transcript carries, with its value.
  static constexpr std::string_view secretHintType = "x-kde-passwordManagerHint";
  static constexpr std::string_view secretHintValue = "secret";

  // A clipboard of one item holding `text` as plain text, and the secret hint when asked.
  static ClipboardSnapshot plainTextClipboard(
      std::string_view text, ClipboardSensitivity sensitivity = ClipboardSensitivity::ordinary);

  // Answers.
  std::optional<TextOutputTarget> capturedTarget;
  bool accessibilityTrusted = true;
  // isCurrentTarget() answers these in turn, then `currentTarget`.
  std::deque<bool> currentTargetAnswers;
  bool currentTarget = true;
  std::optional<bool> secure = false;
  bool modifiersHeld = false;
  bool clipboardReadable = true;
  bool pasteSucceeds = true;
  std::int32_t ownProcess = 4242;

  // The simulated clipboard.
  ClipboardSnapshot clipboard;
  std::int64_t changeCount = 0;
  // Another application writes `text` to the clipboard.
  void copyFromAnotherApplication(std::string_view text);
  // The clipboard's plain text when it holds exactly one plain-text item.
  std::optional<std::string> clipboardText() const;

  // What happened.
  std::vector<Operation> calls;
  // The clipboard's text at every paste that was posted.
  std::vector<std::optional<std::string>> pastes;
  std::size_t callCount(Operation operation) const;

  // Runs `hook` whenever `operation` is called, before it answers.
  void onCall(Operation operation, std::function<void()> hook);

  std::optional<TextOutputTarget> captureTarget() override;
  bool isAccessibilityTrusted() override;
  bool isCurrentTarget(const TextOutputTarget& target) override;
  std::optional<bool> isSecure(const TextOutputTarget& target) override;
  bool hasHeldModifiers() override;
  bool canSetSelectedText(const TextOutputTarget& target) override;
  bool setSelectedText(const std::string& text, const TextOutputTarget& target) override;
  std::optional<ClipboardSnapshot> snapshotClipboard() override;
  std::int64_t replaceClipboard(const std::string& text, ClipboardSensitivity sensitivity) override;
  std::int64_t clipboardChangeCount() override;
  void restoreClipboard(const ClipboardSnapshot& snapshot) override;
  bool dispatchPaste() override;
  std::int32_t ownProcessIdentifier() override;

 private:
  void record(Operation operation);
  std::map<Operation, std::function<void()>> hooks_;
};

}  // namespace quorvane
