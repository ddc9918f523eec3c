#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "modules/output/OutputOperatingSystem.h"
#include "modules/output/TextOutput.h"
#include "modules/output/linux/AtspiAccessibility.h"
#include "modules/output/linux/X11Session.h"
#include "platform/foundation/Executor.h"

namespace quorvane {

// The text output's operating system on a Linux X11 desktop: the frontmost application is the
// window manager's active window, its focused element and that element's role and selection come
// from the accessibility bus (AT-SPI 2) as the accessibility thread keeps them, the clipboard is
// Qt's, with a change count of our own raised by our writes and by other owners taking the
// clipboard, and the paste is Control+V through XTest (Control+Shift+V for terminals, Shift+Insert
// with the text on the primary selection too for X terminals that paste that). Main thread only;
// needs the application's QGuiApplication for the clipboard. No operation waits on the
// accessibility bus, except setSelectedText(), which waits a bounded time and is never used for a
// delivery.
class LinuxOutputOperatingSystem final : public OutputOperatingSystem {
 public:
  LinuxOutputOperatingSystem();
  ~LinuxOutputOperatingSystem() override;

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

  // Waits until the accessibility thread has tried the bus once, at most `limit`, so that
  // isAccessibilityTrusted() gives a settled answer. For tests and benchmarks; the application
  // never waits.
  bool waitForAccessibility(std::chrono::milliseconds limit);

 private:
  // The focused element of the active window's application as the accessibility thread knows
  // it, unless that application is this process.
  std::optional<FocusReading> focusedElementOf(std::optional<std::int32_t> process);
  void countClipboardChanges();
  // Offers the text last written to the clipboard as the primary selection too, keeping what
  // the primary selection held to be put back with the clipboard.
  void offerPrimarySelection();
  void restorePrimarySelection();

  X11Session x11_;
  AtspiAccessibility accessibility_;
  std::int64_t changeCount_ = 0;
  std::optional<std::string> lastWrittenText_;
  // The primary selection before a paste that used it; put back with the clipboard.
  std::optional<ClipboardSnapshot> primarySnapshot_;
};

// The text output of the running application, over the live operating system, with the usual
// 250 ms restoration wait.
std::shared_ptr<TextOutput> makeLiveTextOutput(std::shared_ptr<platform::MainExecutor> main);

}  // namespace quorvane
