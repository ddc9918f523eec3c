/*
 * Implements the scripted operating system by sending every OutputOperatingSystem call first
 * through record(), which appends the operation to `calls` and runs any hook set with onCall(),
 * and only then answers from the public fields the test has set. The hook runs before the answer
 * is read, so a hook that changes a field such as `currentTarget` or `clipboard` changes what that
 * same call returns. The clipboard is a snapshot plus a change counter: replaceClipboard,
 * restoreClipboard and copyFromAnotherApplication each overwrite the snapshot and add one to the
 * counter. dispatchPaste notes the clipboard's plain text at the moment of the paste.
 */
#include "modules/output/testing/ScriptedOutputOperatingSystem.h"

#include <algorithm>

namespace quorvane {

// Gives each enumerator's own spelling; a value outside the enum, such as one made by a cast,
// gives "?".
std::string_view ScriptedOutputOperatingSystem::name(Operation operation) {
  switch (operation) {
    case Operation::captureTarget:
      return "captureTarget";
    case Operation::isAccessibilityTrusted:
      return "isAccessibilityTrusted";
    case Operation::isCurrentTarget:
      return "isCurrentTarget";
    case Operation::isSecure:
      return "isSecure";
    case Operation::hasHeldModifiers:
      return "hasHeldModifiers";
    case Operation::canSetSelectedText:
      return "canSetSelectedText";
    case Operation::setSelectedText:
      return "setSelectedText";
    case Operation::snapshotClipboard:
      return "snapshotClipboard";
    case Operation::replaceClipboard:
      return "replaceClipboard";
    case Operation::clipboardChangeCount:
      return "clipboardChangeCount";
    case Operation::restoreClipboard:
      return "restoreClipboard";
    case Operation::dispatchPaste:
      return "dispatchPaste";
    case Operation::ownProcessIdentifier:
      return "ownProcessIdentifier";
  }
  return "?";
}

// Each call allocates a new Element, so two calls with 3 give two separate objects that both carry
// the number 3.
FocusToken ScriptedOutputOperatingSystem::element(int number) {
  return std::make_shared<const Element>(number);
}

ClipboardSnapshot ScriptedOutputOperatingSystem::plainTextClipboard(
    std::string_view text, ClipboardSensitivity sensitivity) {
  ClipboardItem item;
  item.representations.push_back(
      {std::string(plainTextType), std::vector<std::uint8_t>(text.begin(), text.end())});
  // The hint is a second representation of the same item, so clipboardText() gives nullopt for a
  // secret clipboard.
  if (sensitivity == ClipboardSensitivity::secret) {
    item.representations.push_back(
        {std::string(secretHintType),
         std::vector<std::uint8_t>(secretHintValue.begin(), secretHintValue.end())});
  }
  return ClipboardSnapshot{{std::move(item)}};
}

// Unlike replaceClipboard this is not recorded and runs no hook, so a hook can call it without
// adding to `calls`.
void ScriptedOutputOperatingSystem::copyFromAnotherApplication(std::string_view text) {
  clipboard = plainTextClipboard(text);
  ++changeCount;
}

std::optional<std::string> ScriptedOutputOperatingSystem::clipboardText() const {
  // Text comes back only for one item with one plainTextType representation; an empty clipboard,
  // two items or a secret copy give nullopt.
  if (clipboard.items.size() != 1) return std::nullopt;
  const auto& representations = clipboard.items.front().representations;
  if (representations.size() != 1 || representations.front().mimeType != plainTextType) {
    return std::nullopt;
  }
  const auto& bytes = representations.front().bytes;
  return std::string(bytes.begin(), bytes.end());
}

std::size_t ScriptedOutputOperatingSystem::callCount(Operation operation) const {
  // Counts the whole history, including calls made from inside hooks.
  return static_cast<std::size_t>(std::ranges::count(calls, operation));
}

void ScriptedOutputOperatingSystem::onCall(Operation operation, std::function<void()> hook) {
  // One hook per operation: a second onCall replaces the first, and an empty function turns the
  // hook off.
  hooks_[operation] = std::move(hook);
}

void ScriptedOutputOperatingSystem::record(Operation operation) {
  calls.push_back(operation);
  auto hook = hooks_.find(operation);
  if (hook == hooks_.end() || !hook->second) return;
  // A copy: the hook may replace itself.
  auto run = hook->second;
  // The operation is already in `calls` when the hook runs.
  run();
}

std::optional<TextOutputTarget> ScriptedOutputOperatingSystem::captureTarget() {
  record(Operation::captureTarget);
  return capturedTarget;
}

bool ScriptedOutputOperatingSystem::isAccessibilityTrusted() {
  record(Operation::isAccessibilityTrusted);
  return accessibilityTrusted;
}

bool ScriptedOutputOperatingSystem::isCurrentTarget(const TextOutputTarget&) {
  record(Operation::isCurrentTarget);
  // Queued answers are used one per call: {false, true} gives false, then true, then
  // `currentTarget` on every later call.
  if (currentTargetAnswers.empty()) return currentTarget;
  const bool answer = currentTargetAnswers.front();
  currentTargetAnswers.pop_front();
  return answer;
}

std::optional<bool> ScriptedOutputOperatingSystem::isSecure(const TextOutputTarget&) {
  record(Operation::isSecure);
  return secure;
}

bool ScriptedOutputOperatingSystem::hasHeldModifiers() {
  record(Operation::hasHeldModifiers);
  return modifiersHeld;
}

bool ScriptedOutputOperatingSystem::canSetSelectedText(const TextOutputTarget&) {
  record(Operation::canSetSelectedText);
  // No field scripts this path: the check always answers false.
  return false;
}

bool ScriptedOutputOperatingSystem::setSelectedText(const std::string&, const TextOutputTarget&) {
  record(Operation::setSelectedText);
  // Always fails whatever the fields hold.
  return false;
}

std::optional<ClipboardSnapshot> ScriptedOutputOperatingSystem::snapshotClipboard() {
  record(Operation::snapshotClipboard);
  // Only the read is refused; the clipboard can still be replaced and restored.
  if (!clipboardReadable) return std::nullopt;
  return clipboard;
}

std::int64_t ScriptedOutputOperatingSystem::replaceClipboard(const std::string& text,
                                                             ClipboardSensitivity sensitivity) {
  record(Operation::replaceClipboard);
  clipboard = plainTextClipboard(text, sensitivity);
  // Pre-increment returns the new count: starting from 0, the first replace returns 1, and
  // clipboardChangeCount() then also gives 1.
  return ++changeCount;
}

std::int64_t ScriptedOutputOperatingSystem::clipboardChangeCount() {
  record(Operation::clipboardChangeCount);
  return changeCount;
}

void ScriptedOutputOperatingSystem::restoreClipboard(const ClipboardSnapshot& snapshot) {
  record(Operation::restoreClipboard);
  clipboard = snapshot;
  // A restore counts as a change too: a replace followed by a restore takes the count from 0 to 2.
  ++changeCount;
}

bool ScriptedOutputOperatingSystem::dispatchPaste() {
  record(Operation::dispatchPaste);
  // A failed paste adds nothing to `pastes`; a successful one adds the clipboard text, or nullopt
  // when clipboardText() cannot read it.
  if (!pasteSucceeds) return false;
  pastes.push_back(clipboardText());
  return true;
}

std::int32_t ScriptedOutputOperatingSystem::ownProcessIdentifier() {
  record(Operation::ownProcessIdentifier);
  return ownProcess;
}

}  // namespace quorvane
