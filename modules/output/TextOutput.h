#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "modules/output/ClipboardSnapshot.h"
#include "modules/output/OutputOperatingSystem.h"
#include "modules/output/TextOutputTarget.h"
#include "platform/foundation/Executor.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/Uuid.h"

namespace quorvane {

// Puts a finished transcript into the application that had the keyboard focus when the
// dictation began: it captures that target when the dictation is prepared and, when the text is
// ready, pastes it there (clipboard, paste key press, previous clipboard put back after a short
// wait unless somebody wrote to it since), or leaves it on the clipboard with the reason why
// automatic insertion was not safe. It also decides what the history may keep of a target.
// Main-thread object; every operating-system contact goes through OutputOperatingSystem.
class TextOutput final : public std::enable_shared_from_this<TextOutput> {
 public:
  using Target = TextOutputTarget;
  using TargetMetadata = TextOutputTargetMetadata;

  // The outcome of one delivery.
  class Result {
   public:
    enum class Case {
      copiedToClipboard,
      // Declared for the history and the Settings window; a delivery never produces it.
      insertedUsingAccessibility,
      pasteDispatched,
      nothingToDeliver,
      cancelled,
    };

    // The text was left on the clipboard; `reason` says why it was not pasted.
    static Result copiedToClipboard(std::string reason) {
      return Result(Case::copiedToClipboard, std::move(reason));
    }
    static Result insertedUsingAccessibility() { return Result(Case::insertedUsingAccessibility); }
    static Result pasteDispatched() { return Result(Case::pasteDispatched); }
    static Result nothingToDeliver() { return Result(Case::nothingToDeliver); }
    static Result cancelled() { return Result(Case::cancelled); }

    Case kind() const { return case_; }
    // The reason of copiedToClipboard; empty for the other cases.
    const std::string& reason() const { return reason_; }
    friend bool operator==(const Result&, const Result&) = default;

   private:
    explicit Result(Case kind, std::string reason = {}) : case_(kind), reason_(std::move(reason)) {}
    Case case_;
    std::string reason_;
  };

  // The reasons of copiedToClipboard, in the order of the checks that give them.
  struct Reasons {
    static constexpr std::string_view clipboardOnly = "Clipboard-only mode is enabled.";
    static constexpr std::string_view nothingFocused =
        "No text field was focused when dictation began.";
    // The command ends the sentence bare, so that it can be copied as it stands.
    static constexpr std::string_view notTrusted =
        "Automatic insertion needs assistive technologies: turn them on in the desktop's "
        "accessibility settings, or on GNOME-like desktops run gsettings set "
        "org.gnome.desktop.interface toolkit-accessibility true";
    static constexpr std::string_view ownWindow = "Quorvane does not insert into its own windows.";
    static constexpr std::string_view secureField =
        "Automatic insertion is unavailable for secure text fields.";
    static constexpr std::string_view targetChanged =
        "The focused app or text field changed during transcription.";
    static constexpr std::string_view modifiersHeld =
        "Release held modifier keys before automatic insertion.";
    static constexpr std::string_view clipboardNotPreserved =
        "The clipboard could not be preserved safely.";
    static constexpr std::string_view pasteNotDispatched =
        "The paste event could not be dispatched.";
  };

  // How a delivery may reach the target; passed with each delivery, never stored.
  enum class Mode { automatic, clipboardOnly };
  static constexpr std::array<Mode, 2> allModes{Mode::automatic, Mode::clipboardOnly};
  static std::string_view rawValue(Mode mode);
  // The mode named by `rawValue`; nothing for a text that names none.
  static std::optional<Mode> mode(std::string_view rawValue);

  // The longest sanitised application name, in UTF-8 bytes.
  static constexpr std::size_t maxApplicationNameBytes = 200;
  // The longest accepted application identifier, in UTF-8 bytes.
  static constexpr std::size_t maxBundleIdentifierBytes = 255;

  // The display name with invisible characters dropped and runs of blanks made one space, at
  // most 200 bytes cut before the first character that does not fit; nothing when nothing
  // visible is left.
  static std::optional<std::string> sanitizedApplicationName(
      const std::optional<std::string>& name);
  // The identifier trimmed of blanks when what is left is 1 to 255 bytes of ASCII letters,
  // digits, '-' and '.'; nothing otherwise. Never shortened or altered.
  static std::optional<std::string> sanitizedBundleIdentifier(
      const std::optional<std::string>& identifier);

  // The delay between the paste and putting the previous clipboard back.
  static constexpr std::uint64_t defaultRestorationDelayNanoseconds = 250'000'000;

  // `main` runs the restoration timer.
  TextOutput(std::shared_ptr<OutputOperatingSystem> os,
             std::shared_ptr<platform::MainExecutor> main,
             std::uint64_t restorationDelayNanoseconds = defaultRestorationDelayNanoseconds);
  TextOutput(const TextOutput&) = delete;
  TextOutput& operator=(const TextOutput&) = delete;

  // Opens a new delivery session for the focused target and returns it; any earlier session is
  // superseded. Never fails: with no frontmost application the target is empty.
  Target captureTarget();
  // What the history may keep of `target`; nothing kept and not eligible without a target.
  static TargetMetadata metadata(const std::optional<Target>& target);
  // Asked afresh on every read.
  bool isAccessibilityTrusted() const;

  // Pastes or copies `text` for `target`. Call on the main thread; the task suspends at most
  // once, for the clipboard restoration wait, and never throws. Must be called on an object
  // owned by a shared_ptr.
  platform::Task<Result> deliver(std::string text, std::optional<Target> target, Mode mode);
  // Cancels the current session and any running delivery.
  void cancel();

 private:
  static platform::Task<Result> runDelivery(std::weak_ptr<TextOutput> weakSelf, std::string text,
                                            std::optional<Target> target, Mode mode);
  static platform::Task<void> waitForRestorationDeadline(
      std::shared_ptr<platform::MainExecutor> main, platform::Duration delay);

  class DeliveryExit;
  struct CancellationLook;
  CancellationLook cancelledSinceLastLook() const;

  bool isHistoryEligible(const Target& target, std::int32_t ownProcessIdentifier);
  // The checks before the clipboard is touched, in order: a copy reason, or nothing to go on.
  std::optional<std::string_view> refusalBeforePaste(const Target& target);
  Result copyFallback(const std::string& text, std::string_view reason);
  void restoreClipboardIfOwned();

  std::shared_ptr<OutputOperatingSystem> os_;
  std::shared_ptr<platform::MainExecutor> main_;
  std::uint64_t restorationDelayNanoseconds_;
  std::optional<platform::Uuid> activeSessionIdentifier_;
  bool deliveryInProgress_ = false;
  bool deliveryWasCancelled_ = false;
  // The running delivery's target was not known not to be a secure field: whatever of it is left
  // on the clipboard is marked secret.
  bool copyAsSecret_ = false;
  std::optional<std::int64_t> clipboardOwnerChangeCount_;
  std::optional<ClipboardSnapshot> ownedSnapshot_;
};

}  // namespace quorvane
