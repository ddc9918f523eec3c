#include "modules/output/TextOutput.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

namespace quorvane {

namespace {

platform::Duration durationFromNanoseconds(std::uint64_t nanoseconds) {
  constexpr auto longest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return platform::Duration(static_cast<std::int64_t>(std::min(nanoseconds, longest)));
}

}  // namespace

std::string_view TextOutput::rawValue(Mode mode) {
  switch (mode) {
    case Mode::automatic:
      return "automatic";
    case Mode::clipboardOnly:
      return "clipboardOnly";
  }
  return {};
}

std::optional<TextOutput::Mode> TextOutput::mode(std::string_view rawValue) {
  for (Mode candidate : allModes) {
    if (TextOutput::rawValue(candidate) == rawValue) return candidate;
  }
  return std::nullopt;
}

TextOutput::TextOutput(std::shared_ptr<OutputOperatingSystem> os,
                       std::shared_ptr<platform::MainExecutor> main,
                       std::uint64_t restorationDelayNanoseconds)
    : os_(std::move(os)),
      main_(std::move(main)),
      restorationDelayNanoseconds_(restorationDelayNanoseconds) {}

TextOutput::Target TextOutput::captureTarget() {
  // The session opens before the system is asked anything, so a capture that finds nothing
  // still supersedes the previous one.
  const platform::Uuid session = platform::Uuid::random();
  activeSessionIdentifier_ = session;

  std::optional<Target> captured = os_->captureTarget();
  if (!captured) {
    return Target(std::nullopt, std::nullopt, std::nullopt, nullptr, std::nullopt, std::nullopt,
                  false, session, TargetMetadata{});
  }
  auto applicationName = sanitizedApplicationName(captured->applicationName());
  auto bundleIdentifier = sanitizedBundleIdentifier(captured->bundleIdentifier());
  const std::int32_t ownProcess = os_->ownProcessIdentifier();
  const bool eligible = isHistoryEligible(*captured, ownProcess);
  TargetMetadata metadata{applicationName, bundleIdentifier, eligible};
  return Target(captured->processIdentifier(), std::move(bundleIdentifier),
                std::move(applicationName), captured->focusToken(), captured->selectedRange(),
                captured->focusedProcessIdentifier(), captured->applicationFallback(), session,
                std::move(metadata));
}

bool TextOutput::isHistoryEligible(const Target& target, std::int32_t ownProcessIdentifier) {
  const auto process = target.processIdentifier();
  const auto focusedProcess = target.focusedProcessIdentifier();
  if (!process || !focusedProcess) return false;
  if (*process <= 0 || *focusedProcess <= 0 || ownProcessIdentifier <= 0) return false;
  if (*process != *focusedProcess) return false;
  if (*process == ownProcessIdentifier) return false;
  if (!target.focusToken()) return false;
  // Asked last and only when everything else allows it; undetermined is not good enough.
  return os_->isSecure(target) == std::optional<bool>(false);
}

TextOutput::TargetMetadata TextOutput::metadata(const std::optional<Target>& target) {
  return target ? target->historyMetadata() : TargetMetadata{};
}

bool TextOutput::isAccessibilityTrusted() const {
  return os_->isAccessibilityTrusted();
}

platform::Task<TextOutput::Result> TextOutput::deliver(std::string text,
                                                       std::optional<Target> target, Mode mode) {
  return runDelivery(weak_from_this(), std::move(text), std::move(target), mode);
}

std::optional<std::string_view> TextOutput::refusalBeforePaste(const Target& target) {
  copyAsSecret_ = false;
  if (!target.focusToken() && !target.applicationFallback()) return Reasons::nothingFocused;
  if (!os_->isAccessibilityTrusted()) return Reasons::notTrusted;
  if (target.processIdentifier() == os_->ownProcessIdentifier()) return Reasons::ownWindow;
  // An application fallback whose application has left the front is a changed target; the
  // secure-field test, which cannot find that application any more, would say secure.
  if (target.applicationFallback() && !os_->isCurrentTarget(target)) return Reasons::targetChanged;
  // Undetermined lets the delivery go on: the paste lands where the user was typing. A copy
  // instead is marked secret, since the field may be a password field.
  const auto secure = os_->isSecure(target);
  copyAsSecret_ = secure != std::optional<bool>(false);
  if (secure == std::optional<bool>(true)) return Reasons::secureField;
  if (!os_->isCurrentTarget(target)) return Reasons::targetChanged;
  if (os_->hasHeldModifiers()) return Reasons::modifiersHeld;
  return std::nullopt;
}

// Ends the running delivery on every way out of it, also when its task is dropped during the
// wait: the flags go back to false and a clipboard still owned is put back.
class TextOutput::DeliveryExit {
 public:
  explicit DeliveryExit(std::weak_ptr<TextOutput> output) : output_(std::move(output)) {}
  DeliveryExit(const DeliveryExit&) = delete;
  DeliveryExit& operator=(const DeliveryExit&) = delete;
  ~DeliveryExit() {
    auto output = output_.lock();
    if (!output) return;
    output->restoreClipboardIfOwned();
    output->deliveryInProgress_ = false;
    output->deliveryWasCancelled_ = false;
    output->copyAsSecret_ = false;
  }

 private:
  std::weak_ptr<TextOutput> output_;
};

// co_await cancelledSinceLastLook(): whether cancel() or the task's own cancellation has arrived
// since the delivery started. Never suspends.
struct TextOutput::CancellationLook : platform::detail::CancelledQuery {
  const TextOutput* output;
  bool await_resume() const noexcept { return cancelled || output->deliveryWasCancelled_; }
};

TextOutput::CancellationLook TextOutput::cancelledSinceLastLook() const {
  CancellationLook look;
  look.output = this;
  return look;
}

platform::Task<TextOutput::Result> TextOutput::runDelivery(std::weak_ptr<TextOutput> weakSelf,
                                                           std::string text,
                                                           std::optional<Target> target,
                                                           Mode mode) {
  if (text.empty()) co_return Result::nothingToDeliver();
  const bool taskCancelled = co_await platform::isCancelled();
  if (taskCancelled) co_return Result::cancelled();
  auto self = weakSelf.lock();
  if (!self) co_return Result::cancelled();

  if (mode == Mode::clipboardOnly) {
    self->os_->replaceClipboard(text, ClipboardSensitivity::ordinary);
    co_return Result::copiedToClipboard(std::string(Reasons::clipboardOnly));
  }
  if (self->deliveryInProgress_) {
    if (target && target->sessionIdentifier() == self->activeSessionIdentifier_) {
      self->activeSessionIdentifier_.reset();
    }
    co_return Result::cancelled();
  }
  if (!target || target->sessionIdentifier() != self->activeSessionIdentifier_) {
    co_return Result::cancelled();
  }

  // The session is consumed; from here every way out goes through `exit`.
  self->deliveryInProgress_ = true;
  self->deliveryWasCancelled_ = false;
  self->activeSessionIdentifier_.reset();
  const DeliveryExit exit(weakSelf);

  if (auto reason = self->refusalBeforePaste(*target)) {
    co_return self->copyFallback(text, *reason);
  }
  bool cancelled = co_await self->cancelledSinceLastLook();
  if (cancelled) co_return Result::cancelled();
  auto snapshot = self->os_->snapshotClipboard();
  if (!snapshot) co_return self->copyFallback(text, Reasons::clipboardNotPreserved);
  cancelled = co_await self->cancelledSinceLastLook();
  if (cancelled) co_return Result::cancelled();

  self->ownedSnapshot_ = std::move(snapshot);
  self->clipboardOwnerChangeCount_ =
      self->os_->replaceClipboard(text, ClipboardSensitivity::ordinary);

  // The re-check can wait on the accessibility bus, and a cancel can land while it does: look
  // again after it, so that no paste follows a cancel.
  cancelled = co_await self->cancelledSinceLastLook();
  const bool stillCurrent = !cancelled && self->os_->isCurrentTarget(*target);
  cancelled = co_await self->cancelledSinceLastLook();
  if (cancelled || !stillCurrent) {
    self->restoreClipboardIfOwned();
    if (cancelled) co_return Result::cancelled();
    co_return self->copyFallback(text, Reasons::targetChanged);
  }

  if (!self->os_->dispatchPaste()) {
    self->restoreClipboardIfOwned();
    cancelled = co_await self->cancelledSinceLastLook();
    if (cancelled) co_return Result::cancelled();
    co_return self->copyFallback(text, Reasons::pasteNotDispatched);
  }

  // The pasting application reads the clipboard some time after the key press; putting the old
  // contents back at once would paste them instead. The wait is a timer, never shortened by a
  // cancel: the clipboard must stay ours until the paste has been read.
  auto main = self->main_;
  const auto delay = durationFromNanoseconds(self->restorationDelayNanoseconds_);
  self.reset();
  co_await waitForRestorationDeadline(std::move(main), delay);

  self = weakSelf.lock();
  if (!self) co_return Result::cancelled();
  self->restoreClipboardIfOwned();
  cancelled = co_await self->cancelledSinceLastLook();
  co_return cancelled ? Result::cancelled() : Result::pasteDispatched();
}

platform::Task<void> TextOutput::waitForRestorationDeadline(
    std::shared_ptr<platform::MainExecutor> main, platform::Duration delay) {
  // Named locals, not temporaries in the co_await expression: g++ 12 can destroy those twice.
  std::function<void(platform::Continuation<bool>)> startTimer =
      [main, delay](platform::Continuation<bool> resume) {
        main->postAfter(delay, [resume] { resume(true); });
      };
  auto deadline = platform::withContinuation<bool>(std::move(startTimer));
  co_await deadline;
}

TextOutput::Result TextOutput::copyFallback(const std::string& text, std::string_view reason) {
  // The transcript replaces the clipboard for good: nothing is restored after a copy. Text meant
  // for a secure field is marked so that clipboard managers do not keep it.
  os_->replaceClipboard(text, reason == Reasons::secureField || copyAsSecret_
                                  ? ClipboardSensitivity::secret
                                  : ClipboardSensitivity::ordinary);
  return Result::copiedToClipboard(std::string(reason));
}

void TextOutput::restoreClipboardIfOwned() {
  if (!clipboardOwnerChangeCount_ || !ownedSnapshot_) return;
  // A changed count means somebody copied something after the transcript: theirs wins.
  if (os_->clipboardChangeCount() == *clipboardOwnerChangeCount_) {
    os_->restoreClipboard(*ownedSnapshot_);
  }
  clipboardOwnerChangeCount_.reset();
  ownedSnapshot_.reset();
}

void TextOutput::cancel() {
  activeSessionIdentifier_.reset();
  // A running delivery owns the clipboard it wrote and puts it back itself at its next look:
  // putting it back here, while the delivery is inside the re-check or is posting the paste,
  // would have the paste read the previous contents.
  if (deliveryInProgress_) deliveryWasCancelled_ = true;
}

}  // namespace quorvane
